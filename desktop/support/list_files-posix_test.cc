/*
 * Runs ListFiles on a temporary folder holding plain files, a dot file and a subfolder, and checks
 * which names come back for different masks and attribute sets. Order is left open, since the
 * directory search decides it.
 */
#include "desktop/support/list_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFileBytes;

class ListFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileBytes(dir / "lang/english.ini", "");
    WriteFileBytes(dir / "lang/german.ini", "");
    WriteFileBytes(dir / "lang/readme.txt", "");
    WriteFileBytes(dir / "lang/.hidden.ini", "");
    // Named like a language file so that it matches the mask, leaving the attribute bits alone to
    // decide whether it is listed.
    std::filesystem::create_directory(dir / "lang/folder.ini");
  }
  std::string Mask(const std::string& pattern) const {
    return dir / ("lang" + std::string(1, kPathDelimiter) + pattern);
  }
  TempDir dir;
};

TEST_F(ListFilesTest, EveryKindOfEntryWithAnyFile) {
  EXPECT_THAT(ListFiles(Mask("*.ini"), faAnyFile),
              UnorderedElementsAre("english.ini", "german.ini", ".hidden.ini", "folder.ini"));
}

TEST_F(ListFilesTest, SpecialEntriesOnlyWithTheirAttribute) {
  EXPECT_THAT(ListFiles(Mask("*.ini"), 0), UnorderedElementsAre("english.ini", "german.ini"));
  EXPECT_THAT(ListFiles(Mask("*.ini"), faDirectory),
              UnorderedElementsAre("english.ini", "german.ini", "folder.ini"));
}

TEST_F(ListFilesTest, WildcardsAndDotEntries) {
  EXPECT_THAT(ListFiles(Mask("?erman.*"), faAnyFile), UnorderedElementsAre("german.ini"));
  // The pattern also matches "." and "..", which must be missing from the result.
  EXPECT_THAT(
      ListFiles(Mask("*"), faAnyFile),
      UnorderedElementsAre("english.ini", "german.ini", "readme.txt", ".hidden.ini", "folder.ini"));
}

TEST_F(ListFilesTest, NothingMatchesOrNoFolder) {
  EXPECT_TRUE(ListFiles(Mask("*.xml"), faAnyFile).empty());
  // The folder cannot be opened, which gives an empty list and no exception.
  EXPECT_TRUE(ListFiles(dir / "missing/*.ini", faAnyFile).empty());
  // A path through a regular file is no folder either.
  EXPECT_TRUE(ListFiles(Mask("readme.txt/*.ini"), faAnyFile).empty());
}

}  // namespace
}  // namespace taldrum
