// The settings file as Windows makes it: names compare by the code page's upper-case mapping, and
// its failures come from sharing modes and the read-only attribute.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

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

TEST(MemIniFileWin32Names, CompareByTheCodePagesUpperCaseMapping) {
  if (::GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << ::GetACP() << ", not 1252";
  // "[été]" and "[ÉTÉ]" are one section in code page 1252, and "élève" and "ÉLÈVE" one key; the
  // source is UTF-8, so the names are written as their bytes.
  const MemIniFile ini = MemIniFile::FromText("[\xE9t\xE9]\n\xE9l\xE8ve=1\n[other]\n");
  EXPECT_EQ(ini.ReadString("\xC9T\xC9", "\xC9L\xC8VE", ""), "1");
  EXPECT_EQ(ini.ReadSection("\xC9t\xE9"), std::vector<std::string>{"\xE9l\xE8ve"});
  EXPECT_TRUE(SameName("\xE0\xFE", "\xC0\xDE"));  // "àþ" and "ÀÞ"
  EXPECT_FALSE(SameName("\xE9", "e"));
}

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

// A language file is named by the settings: a device name there is neither read nor written.
TEST_F(MemIniFileWin32Test, DeviceNamesAreRefused) {
  for (const char* name : {"NUL", "CON", "COM1"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_ / name;
    EXPECT_EQ(ErrorOf([&] { MemIniFile ini(path); }),
              "Cannot open file \"" + path + "\". " + SystemErrorText(ERROR_ACCESS_DENIED));
    MemIniFile ini = MemIniFile::FromText("[s]\nk=1\n", path);
    EXPECT_EQ(ErrorOf([&] { ini.UpdateFile(); }),
              "Cannot create file \"" + path + "\". " + SystemErrorText(ERROR_ACCESS_DENIED));
  }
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
