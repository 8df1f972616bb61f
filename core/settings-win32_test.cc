// The settings file's failures as Windows makes them: sharing modes and the read-only attribute.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "core/error.h"
#include "core/platform.h"
#include "core/settings.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::ReadFileBytes;
using testing::ErrorOf;
using testing::TempDir;
using testing::WriteFileBytes;

class MemIniFileWin32Test : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "taldrum.ini";
  const std::string former_ = "[taldrum]\r\nport=1\r\n\r\n";
};

TEST_F(MemIniFileWin32Test, AFileHeldOpenForWritingCannotBeOpened) {
  WriteFileBytes(path_, former_);
  HANDLE writer = ::CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ErrorOf([&] { MemIniFile ini(path_); }),
            "Cannot open file \"" + path_ + "\". " + SystemErrorText(ERROR_SHARING_VIOLATION));
  ::CloseHandle(writer);
}

TEST_F(MemIniFileWin32Test, UpdateFileRefusalsKeepTheFormerFile) {
  WriteFileBytes(path_, former_);
  MemIniFile ini(path_);
  ini.WriteString("taldrum", "port", "2");

  ASSERT_TRUE(::SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(ErrorOf([&] { ini.UpdateFile(); }),
            "Cannot create file \"" + path_ + "\". " + SystemErrorText(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(::SetFileAttributesA(path_.c_str(), FILE_ATTRIBUTE_NORMAL));

  HANDLE reader = ::CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const std::string held = ErrorOf([&] { ini.UpdateFile(); });
  ::CloseHandle(reader);
  EXPECT_EQ(held.rfind("Cannot create file \"" + path_ + "\". ", 0), 0u) << held;
  EXPECT_EQ(ReadFileBytes(path_), former_);

  ini.UpdateFile();  // free again
  EXPECT_EQ(ReadFileBytes(path_), "[taldrum]\r\nport=2\r\n\r\n");
}

TEST_F(MemIniFileWin32Test, UpdateFileWithoutPathOrOntoAFolderFails) {
  MemIniFile nameless = MemIniFile::FromText("[s]\nk=1\n");
  EXPECT_EQ(ErrorOf([&] { nameless.UpdateFile(); }),
            "Cannot create file \"\". " + SystemErrorText(ERROR_PATH_NOT_FOUND));
  ASSERT_TRUE(CreateDir(path_));
  MemIniFile onto_folder = MemIniFile::FromText("[s]\nk=1\n", path_);
  const std::string message = ErrorOf([&] { onto_folder.UpdateFile(); });
  EXPECT_EQ(message.rfind("Cannot create file \"" + path_ + "\". ", 0), 0u) << message;
  EXPECT_TRUE(DirectoryExists(path_));
}

}  // namespace
}  // namespace taldrum
