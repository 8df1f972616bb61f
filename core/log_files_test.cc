#include "core/log_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/platform.h"
#include "core/test_util.h"

namespace taldrum {
namespace {

namespace fs = std::filesystem;
using testing::FileExists;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Saturday, 14 December 2024, 09:05:07.250 local time.
constexpr DateTime kMoment{2024, 12, 14, 9, 5, 7, 250, 6};
constexpr char kStamp[] = "2024.12.14 09:05:07 ";

class LogFilesTest : public ::testing::Test {
 protected:
  LogFiles MakeFiles(LocaleValues locale = {}) {
    return LogFiles(
        dir_.path(), [] { return kMoment; }, std::move(locale));
  }
  std::string Read(const std::string& name) { return ReadFileBytes(dir_ / name); }
  /// Everything below the folder, as "name" and "folder/", sorted.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      std::string name = fs::relative(e.path(), dir_.path()).string();
      names.push_back(e.is_directory() ? name + "/" : name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

TEST_F(LogFilesTest, WriteLogAppendsStampedLinesAndKeepsWhatIsThere) {
  WriteFileBytes(dir_ / "audit.log", "earlier\r\n");
  LogFiles files = MakeFiles();
  files.LogAudit("Starting");
  files.LogAudit("two\r\nlines");
  files.LogAudit("");
  files.LogError("UDPRead: x");
  EXPECT_EQ(Read("audit.log"), std::string("earlier\r\n") + kStamp + "Starting\r\n" + kStamp +
                                   "two\r\nlines\r\n" + kStamp + "\r\n");
  EXPECT_EQ(Read("error.log"), std::string(kStamp) + "UDPRead: x\r\n");
}

TEST_F(LogFilesTest, WriteLogStampUsesTheLocaleTimeSeparator) {
  LocaleValues locale;
  locale.time_separator = ".";
  LogFiles files = MakeFiles(locale);
  files.WriteLog("audit", "Exiting");
  EXPECT_EQ(Read("audit.log"), "2024.12.14 09.05.07 Exiting\r\n");
}

TEST_F(LogFilesTest, WriteLogFailuresLeaveTheCallWithTheFileErrorText) {
  fs::create_directory(dir_ / "audit.log");
  WriteFileBytes(dir_ / "blocker", "file, not folder");
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"audit", "File access denied"},        // the log's name is a folder
      {"blocker/audit", "Invalid filename"},  // a path through a regular file
      {"missing/audit", "Invalid filename"},  // WriteLog creates no folders
  };
  LogFiles files = MakeFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      files.WriteLog(c.name, "text");
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(Read("blocker"), "file, not folder");
}

TEST_F(LogFilesTest, MessageFileNamesComeFromThePatternAndTheHost) {
  struct Case {
    std::string pattern;
    std::string host;
    std::string path;  // below the folder
  };
  const Case cases[] = {
      {"YYYY'\\'MMDD'.txt'", "10.0.0.1", "2024/1214.txt"},
      {"%\\yyyymmdd'.log'", "10.0.0.5", "10.0.0.5/20241214.log"},
      {"'x%y%.txt'", "10.0.0.5", "x10.0.0.5y10.0.0.5.txt"},  // quoted "%" counts too
      {"'%.txt'", "1%2", "1%2.txt"},                         // inserted text is not rescanned
      {"'\\abs\\m.txt'", "10.0.0.1", "abs/m.txt"},  // looks absolute, stays below the folder
  };
  LogFiles files = MakeFiles();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    files.FileNameFormat = c.pattern;
    files.LogMessage(c.host, "<13>message");
    EXPECT_EQ(Read(c.path), "<13>message\r\n");
  }
  EXPECT_FALSE(FileExists(dir_ / "error.log")) << Read("error.log");

  files.FileNameFormat = "%\\yyyymmdd'.log'";
  EXPECT_EQ(files.MessageFilePath("10.0.0.5", kMoment),
            dir_ / NativeFileName("10.0.0.5\\20241214.log"));
}

TEST_F(LogFilesTest, MessagesAreWrittenByteForByteAndAppended) {
  LogFiles files = MakeFiles();
  files.FileNameFormat = "'m.txt'";
  const std::string odd("a\0b\xff\x80\r\nsecond", 12);
  files.LogMessage("10.0.0.1", "first");
  files.LogMessage("10.0.0.1", "");
  files.LogMessage("10.0.0.1", odd);
  files.LogMessage("10.0.0.1", "last");
  EXPECT_EQ(Read("m.txt"), "first\r\n\r\n" + odd + "\r\nlast\r\n");
  EXPECT_FALSE(FileExists(dir_ / "error.log"));
}

TEST_F(LogFilesTest, MessageFailuresBecomeErrorLogLines) {
  fs::create_directory(dir_ / "2024");
  WriteFileBytes(dir_ / "blocker", "x");
  const size_t room = kMaxPath - dir_.path().size();  // name length that just fits
  struct Case {
    std::string pattern;
    std::string error;
  };
  const Case cases[] = {
      {"yyyy", "File access denied"},                                // the name is a folder
      {"'" + std::string(room + 1, 'a') + "'", "Invalid filename"},  // path of 260 characters
      {"'deep\\" + std::string(room, 'b') + "'", "Invalid filename"},
      {"'blocker\\sub\\m.txt'", "Invalid filename"},  // a file where a folder should be
      {"'blocker\\m.txt'", "Invalid filename"},
      {std::string("'a\0b.txt'", 9), "Invalid filename"},  // a NUL would open another name
  };
  LogFiles files = MakeFiles();
  std::string expected;
  for (const Case& c : cases) {
    files.FileNameFormat = c.pattern;
    files.LogMessage("10.0.0.1", "lost");
    expected += kStamp + std::string("LogMessage: ") + c.error + "\r\n";
  }
  EXPECT_EQ(Read("error.log"), expected);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"2024/", "blocker", "error.log"}));
  EXPECT_EQ(Read("blocker"), "x");
}

TEST_F(LogFilesTest, LongestPathIsWritten) {
  const std::string name(kMaxPath - dir_.path().size(), 'a');
  LogFiles files = MakeFiles();
  files.FileNameFormat = "'" + name + "'";
  files.LogMessage("10.0.0.1", "fits");
  EXPECT_EQ(Read(name), "fits\r\n");
}

TEST_F(LogFilesTest, FailedReportLeavesLogMessage) {
  fs::create_directory(dir_ / "error.log");
  fs::create_directory(dir_ / "2024");
  LogFiles files = MakeFiles();
  files.FileNameFormat = "yyyy";
  try {
    files.LogMessage("10.0.0.1", "lost");
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "File access denied");
  }
  // A message that can be stored needs no report, so the broken error log does not matter.
  files.FileNameFormat = "'m.txt'";
  EXPECT_NO_THROW(files.LogMessage("10.0.0.1", "kept"));
  EXPECT_EQ(Read("m.txt"), "kept\r\n");
}

}  // namespace
}  // namespace taldrum
