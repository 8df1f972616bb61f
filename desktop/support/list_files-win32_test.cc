/*
 * Runs ListFiles on a temporary folder where one file carries the Windows hidden attribute, and
 * checks that special entries appear only when their bit is asked for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "desktop/support/list_files.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFileBytes;

class ListFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(dir / "lang\\english.ini", "");
    WriteFileBytes(dir / "lang\\German.INI", "");
    WriteFileBytes(dir / "lang\\readme.txt", "");
    WriteFileBytes(dir / "lang\\hidden.ini", "");
    SetFileAttributesA((dir / "lang\\hidden.ini").c_str(), FILE_ATTRIBUTE_HIDDEN);
    std::filesystem::create_directory(dir / "lang\\folder.ini");
  }
  // Runs before the members are destroyed, so the folder still exists and its removal meets an
  // ordinary file.
  void TearDown() override {
    SetFileAttributesA((dir / "lang\\hidden.ini").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  TempDir dir;
};

TEST_F(ListFilesTest, SpecialEntriesOnlyWithTheirAttribute) {
  // "German.INI" matches although the mask is in lower case, because Windows compares file names
  // without regard to case.
  EXPECT_THAT(ListFiles(dir / "lang\\*.ini", faAnyFile),
              UnorderedElementsAre("english.ini", "German.INI", "hidden.ini", "folder.ini"));
  EXPECT_THAT(ListFiles(dir / "lang\\*.ini", 0), UnorderedElementsAre("english.ini", "German.INI"));
  EXPECT_THAT(ListFiles(dir / "lang\\*.ini", faDirectory),
              UnorderedElementsAre("english.ini", "German.INI", "folder.ini"));
}

TEST_F(ListFilesTest, NothingMatchesOrNoFolder) {
  EXPECT_TRUE(ListFiles(dir / "lang\\*.xml", faAnyFile).empty());
  // The search handle is invalid here, and the result is an empty list.
  EXPECT_TRUE(ListFiles(dir / "missing\\*.ini", faAnyFile).empty());
}

}  // namespace
}  // namespace taldrum
