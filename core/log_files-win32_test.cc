// The writers on Windows: the sharing error of a second writer, and "\" and ":" as the only
// folder separators of folder creation.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "core/error.h"
#include "core/log_files.h"
#include "testing/log_files_fixture.h"
#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::kMoment;
using testing::kStamp;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;


class LogFilesWin32Test : public testing::LogFilesFixture {};

// Another program holds the file open for writing, as the other deliverable would.
class HeldForWriting {
 public:
  explicit HeldForWriting(const std::string& path)
      : handle_(::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldForWriting() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

TEST_F(LogFilesWin32Test, ALogHeldByAnotherWriterFailsWithTheSharingError) {
  HeldForWriting other(dir_ / "audit.log");
  ASSERT_TRUE(other.ok());
  LogFiles files = MakeFiles();
  try {
    files.LogAudit("Starting");
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), 32);
    EXPECT_EQ(std::string(e.what()), "I/O error 32");
  }
}

TEST_F(LogFilesWin32Test, AMessageFileHeldByAnotherWriterCostsOneErrorLine) {
  HeldForWriting other(dir_ / "10.0.0.1.log");
  ASSERT_TRUE(other.ok());
  LogFiles files = MakeFiles();
  files.FileNameFormat = "%'.log'";
  files.LogMessage("10.0.0.1", "lost");
  EXPECT_EQ(Read("error.log"), std::string(kStamp) + "LogMessage: I/O error 32\r\n");
}

// A name the system takes for a device is refused before it is opened: "NUL" would swallow the
// lines, "CON" or a serial port could hold the receiver. The next message goes on as usual.
TEST_F(LogFilesWin32Test, DeviceNamesAreRefused) {
  LogFiles files = MakeFiles();
  std::string expected;
  for (const char* name : {"NUL", "con", "COM1", "lpt1", "AUX", "PRN"}) {
    SCOPED_TRACE(name);
    files.FileNameFormat = std::string("'") + name + "'";
    files.LogMessage("10.0.0.1", "refused");
    expected += std::string(kStamp) + "LogMessage: File access denied\r\n";
    EXPECT_EQ(Read("error.log"), expected);
    files.FileNameFormat = "'m.txt'";
    files.LogMessage("10.0.0.1", name);
    try {
      files.WriteLog(name, "text");  // the logs' names never are devices, but they are checked too
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), "File access denied");
    }
  }
  EXPECT_EQ(Read("m.txt"), "NUL\r\ncon\r\nCOM1\r\nlpt1\r\nAUX\r\nPRN\r\n");
}

TEST_F(LogFilesWin32Test, ASlashIsNoFolderSeparatorForFolderCreation) {
  LogFiles files = MakeFiles();
  files.FileNameFormat = "'a/b\\c\\'yyyy'.txt'";
  files.LogMessage("10.0.0.1", "lost");
  EXPECT_EQ(Read("error.log"), std::string(kStamp) + "LogMessage: Invalid filename\r\n");
  // Once the folders exist the system takes "/" as a separator like "\".
  ASSERT_TRUE(ForceDirectories(dir_ / "a\\b\\c"));
  files.LogMessage("10.0.0.1", "kept");
  EXPECT_EQ(Read("a\\b\\c\\2024.txt"), "kept\r\n");
}

TEST_F(LogFilesWin32Test, ForceDirectoriesCreatesMissingParents) {
  EXPECT_TRUE(ForceDirectories(dir_ / "a\\b\\c\\"));
  EXPECT_TRUE(DirectoryExists(dir_ / "a\\b\\c"));
  EXPECT_TRUE(ForceDirectories(dir_ / "a\\b\\c"));  // existing
  EXPECT_TRUE(ForceDirectories("C:"));              // a drive: nothing to make
  EXPECT_TRUE(ForceDirectories("C:\\"));
  EXPECT_TRUE(ForceDirectories("ab"));

  WriteFileBytes(dir_ / "file", "x");
  EXPECT_FALSE(ForceDirectories(dir_ / "file"));
  EXPECT_FALSE(ForceDirectories(dir_ / "file\\sub\\deeper"));
  EXPECT_FALSE(ForceDirectories(dir_ / "x/y"));  // "x/y" is one name here, and x is missing
  EXPECT_EQ(Read("file"), "x");
}

}  // namespace
}  // namespace taldrum
