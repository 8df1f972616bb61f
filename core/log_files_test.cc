/*
 * Drives LogFiles in a temporary folder, mostly with a fixed clock, and compares whole files byte
 * for byte. WriteLog appends to a named log and lets a FileError out; LogMessage and LogMessages
 * choose the file from FileNameFormat, the sender and the moment, and turn a failure into a line
 * in error.log. Failures are set up with folders or files standing where a log should go, and then
 * error.log is read or the exception caught. The later tests move the clock through a variable, to
 * show when a worked-out file name may be used again.
 */
#include "core/log_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "testing/log_files_fixture.h"
#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

namespace fs = std::filesystem;
using testing::FileExists;
using testing::kMoment;
using testing::kStamp;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;


class LogFilesTest : public testing::LogFilesFixture {
 protected:
  /// Everything below the folder, as "name" and "folder/", sorted.
  std::vector<std::string> Listing() {
    // Folders are listed too, marked by the trailing slash, so a test can tell that a refused name
    // left no folder behind. The iterator promises no order, so the names are sorted before they
    // are compared.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      std::string name = fs::relative(e.path(), dir_.path()).string();
      names.push_back(e.is_directory() ? name + "/" : name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(LogFilesTest, WriteLogAppendsStampedLinesAndKeepsWhatIsThere) {
  WriteFileBytes(dir_ / "audit.log", "earlier\r\n");
  LogFiles files = MakeFiles();
  files.LogAudit("Starting");
  files.LogAudit("two\r\nlines");
  files.LogAudit("");
  files.LogError("UDPRead: x");
  // One call gives one stamp: the line end inside "two\r\nlines" gets none of its own, and an
  // empty text still leaves a line holding just the stamp.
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
  // The names go in without ".log", which WriteLog adds, so "audit" meets the folder "audit.log"
  // made above. Unlike LogMessage, WriteLog writes no report of its own: the error must reach the
  // caller.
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
    // The same object takes a new pattern per case while its clock stands still, so a name kept
    // from the previous case would send the message to the wrong file and the read below would
    // fail.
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
  // The content is not treated as text: a NUL, bytes above 0x7F and an inner line end pass through
  // unchanged, and an empty message still adds its own CR LF.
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
  // Folder path plus `room` characters is exactly kMaxPath. The second row is one character over
  // and the third five over, since "deep\" comes on top; that folder must not be made before the
  // length is refused.
  const Case cases[] = {
      {"yyyy", "File access denied"},                                // the name is a folder
      {"'" + std::string(room + 1, 'a') + "'", "Invalid filename"},  // path of 260 characters
      {"'deep\\" + std::string(room, 'b') + "'", "Invalid filename"},
      {"'blocker\\sub\\m.txt'", "Invalid filename"},  // a file where a folder should be
      {"'blocker\\m.txt'", "Invalid filename"},
      {std::string("'a\0b.txt'", 9), "Invalid filename"},  // a NUL would open another name
      {std::string("'a\0b\\c.txt'", 11), "Invalid filename"},  // ... or make folder "a"
  };
  LogFiles files = MakeFiles();
  std::string expected;
  for (const Case& c : cases) {
    files.FileNameFormat = c.pattern;
    files.LogMessage("10.0.0.1", "lost");
    expected += kStamp + std::string("LogMessage: ") + c.error + "\r\n";
  }
  EXPECT_EQ(Read("error.log"), expected);
  // The complete listing also shows what was not made: no "deep", no "a" and no file with a
  // cut-off name.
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
  // Both targets are folders: the message file named "2024" cannot be written, and neither can the
  // report in error.log. With no place left to report to, the error leaves the call.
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

TEST_F(LogFilesTest, ABatchStoresEachFileOnceWithItsMessagesInOrder) {
  WriteFileBytes(dir_ / "10.0.0.2.log", "earlier\r\n");
  LogFiles files = MakeFiles();
  files.FileNameFormat = "%'.log'";
  const Message batch[] = {{"10.0.0.2", "a1"},
                           {"10.0.0.3", "b1"},
                           {"10.0.0.2", "a2"},
                           {"10.0.0.4", ""},
                           {"10.0.0.3", "b2"}};
  files.LogMessages(batch);
  EXPECT_EQ(Read("10.0.0.2.log"), "earlier\r\na1\r\na2\r\n");
  EXPECT_EQ(Read("10.0.0.3.log"), "b1\r\nb2\r\n");
  EXPECT_EQ(Read("10.0.0.4.log"), "\r\n");

  // The next batch starts empty; a single message is written the same way.
  const Message next[] = {{"10.0.0.3", "b3"}};
  files.LogMessages(next);
  files.LogMessage("10.0.0.3", "b4");
  // If texts of the first batch were still held, b1 and b2 would appear a second time here.
  EXPECT_EQ(Read("10.0.0.3.log"), "b1\r\nb2\r\nb3\r\nb4\r\n");
  EXPECT_EQ(Read("10.0.0.2.log"), "earlier\r\na1\r\na2\r\n");
  EXPECT_FALSE(FileExists(dir_ / "error.log"));
}

TEST_F(LogFilesTest, ABatchFileThatCannotBeWrittenCostsOneLinePerMessage) {
  fs::create_directory(dir_ / "10.0.0.3.log");  // a folder where the file should be
  // As a sender's name this fills the path up to kMaxPath by itself; the pattern then adds ".log",
  // four characters too many.
  const std::string too_long(kMaxPath - dir_.path().size(), 'h');
  LogFiles files = MakeFiles();
  files.FileNameFormat = "%'.log'";
  const Message batch[] = {{"10.0.0.3", "lost 1"},
                           {"10.0.0.2", "kept"},
                           {too_long, "refused before any file is written"},
                           {"10.0.0.3", "lost 2"}};
  files.LogMessages(batch);
  EXPECT_EQ(Read("10.0.0.2.log"), "kept\r\n");
  // The order differs from the batch: the name that is too long is refused before any file is
  // written, so its line comes first although it is the third message. The two messages for the
  // folder follow when that file fails, with one line each.
  EXPECT_EQ(Read("error.log"), kStamp + std::string("LogMessage: Invalid filename\r\n") + kStamp +
                                   "LogMessage: File access denied\r\n" + kStamp +
                                   "LogMessage: File access denied\r\n");
}

TEST_F(LogFilesTest, ABatchWhoseReportFailsStillWritesTheOtherFiles) {
  fs::create_directory(dir_ / "error.log");
  fs::create_directory(dir_ / "10.0.0.3.log");
  LogFiles files = MakeFiles();
  files.FileNameFormat = "%'.log'";
  const Message batch[] = {{"10.0.0.3", "lost"}, {"10.0.0.2", "kept"}};
  try {
    files.LogMessages(batch);
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "File access denied");
  }
  EXPECT_EQ(Read("10.0.0.2.log"), "kept\r\n");
}

TEST_F(LogFilesTest, FileNamesAreWorkedOutOncePerSecondAndSenderUnlessMillisecondsCount) {
  // The era name stands in for any part of a name: it counts how often a name is formatted.
  int formatted = 0;
  LocaleValues locale;
  locale.era_name = [&](const DateTime&, int) {
    ++formatted;
    return std::string("E");
  };
  DateTime now = kMoment;
  LogFiles files(
      dir_.path(), [&] { return now; }, locale);
  files.FileNameFormat = "g'-'%'-'ss'.log'";
  files.LogMessage("10.0.0.2", "a");
  files.LogMessage("10.0.0.3", "b");
  now.millisecond = 999;
  files.LogMessage("10.0.0.2", "c");
  // Two names for three messages: "a" and "b" have different senders, while "c" shares sender and
  // second with "a", so the change to millisecond 999 needs no new name.
  EXPECT_EQ(formatted, 2);
  now.second = 8;
  now.millisecond = 0;
  files.LogMessage("10.0.0.2", "d");
  EXPECT_EQ(formatted, 3);
  EXPECT_EQ(Read("E-10.0.0.2-07.log"), "a\r\nc\r\n");
  EXPECT_EQ(Read("E-10.0.0.3-07.log"), "b\r\n");
  EXPECT_EQ(Read("E-10.0.0.2-08.log"), "d\r\n");

  // A new pattern counts at once; with "z", in either case, every message is named anew.
  for (const std::string row : {"lower", "upper"}) {
    SCOPED_TRACE(row);
    files.FileNameFormat = "g'-" + row + "-'" + (row == "lower" ? "zzz" : "ZZZ") + "'.log'";
    now.millisecond = 0;
    formatted = 0;
    files.LogMessage("10.0.0.2", "e");
    now.millisecond = 1;
    files.LogMessage("10.0.0.2", "f");
    // Same sender and same second, yet two namings, because the millisecond is part of the name:
    // 000 and then 001.
    EXPECT_EQ(formatted, 2);
    EXPECT_EQ(Read("E-" + row + "-000.log"), "e\r\n");
    EXPECT_EQ(Read("E-" + row + "-001.log"), "f\r\n");
  }

  // A time pattern of the locale that names milliseconds counts as well.
  locale.long_time_format = "hh:mm:ss.zzz";
  LogFiles with_locale(
      dir_.path(), [&] { return now; }, locale);
  with_locale.FileNameFormat = "g'-'tt'.log'";
  with_locale.LogMessage("10.0.0.2", "g");
  now.millisecond = 2;
  with_locale.LogMessage("10.0.0.2", "h");
  // "tt" takes in long_time_format, so here the milliseconds enter through the locale. The counter
  // was not reset: two from the "upper" round, then one each for "g" and "h".
  EXPECT_EQ(formatted, 4);
}

// The names of one second are kept for the next messages: a message in any other second, also
// at the same time of day on another day, goes to the file that its own moment names.
TEST_F(LogFilesTest, AMessageOfAnotherMomentGoesToItsOwnFile) {
  struct Case {
    const char* name;
    DateTime moment;
  };
  // Apart from the weekday, each moment differs from kMoment in a single part of the date or time.
  // A kept name compared by time of day alone would pass the first three rows and fail the last
  // three.
  const Case cases[] = {
      {"next second", {2024, 12, 14, 9, 5, 8, 250, 6}},
      {"next minute", {2024, 12, 14, 9, 6, 7, 250, 6}},
      {"next hour", {2024, 12, 14, 10, 5, 7, 250, 6}},
      {"next day, same time", {2024, 12, 15, 9, 5, 7, 250, 0}},
      {"other month, same day and time", {2024, 11, 14, 9, 5, 7, 250, 4}},
      {"next year, same day and time", {2025, 12, 14, 9, 5, 7, 250, 0}},
  };
  DateTime now = kMoment;
  LogFiles files(dir_.path(), [&] { return now; }, {});
  files.FileNameFormat = "%'-'yyyymmddhhnnss'.log'";
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Going back to kMoment before each case tests the change in both directions, and adds one
    // more "before" line to the first file.
    now = kMoment;
    files.LogMessage("10.0.0.2", std::string("before ") + c.name);
    first += std::string("before ") + c.name + "\r\n";
    now = c.moment;
    files.LogMessage("10.0.0.2", c.name);
    EXPECT_EQ(Read(files.MessageFilePath("10.0.0.2", c.moment).substr(dir_.path().size())),
              c.name + std::string("\r\n"));
  }
  EXPECT_EQ(Read("10.0.0.2-20241214090507.log"), first);

  // Within one batch too: each message of a sender goes to the file of its own moment.
  TempDir dir;
  std::vector<DateTime> moments;
  for (const Case& c : cases) moments.insert(moments.end(), {kMoment, c.moment});
  size_t next = 0;
  // Each reading of the clock hands out the next moment, so the pairs match if LogMessages reads
  // it once per message, in batch order. The remainder keeps the index in range.
  LogFiles batch_files(dir.path(), [&] { return moments[next++ % moments.size()]; }, {});
  batch_files.FileNameFormat = files.FileNameFormat;
  std::vector<Message> batch;
  std::string befores;
  for (const Case& c : cases) {
    batch.insert(batch.end(), {{"10.0.0.2", "before"}, {"10.0.0.2", c.name}});
    befores += "before\r\n";
  }
  batch_files.LogMessages(batch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadFileBytes(batch_files.MessageFilePath("10.0.0.2", c.moment)),
              c.name + std::string("\r\n"));
  }
  EXPECT_EQ(ReadFileBytes(dir / "10.0.0.2-20241214090507.log"), befores);
}

// The system's own clock: the stamp carries today's local date (a day may begin meanwhile).
TEST_F(LogFilesTest, TheRealClockStampsTodaysLocalDate) {
  const auto today = [] {
    const std::time_t now = std::time(nullptr);
    char date[16];
    std::strftime(date, sizeof date, "%Y.%m.%d", std::localtime(&now));
    return std::string(date);
  };
  LogFiles files(dir_.path(), &CurrentLocalTime, {});
  const std::string before = today();
  files.LogAudit("now");
  const std::string after = today();
  // The stamp starts with the date in the ten-character form that today() builds, as in
  // 2024.12.14.
  const std::string stamp = Read("audit.log").substr(0, 10);
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " is not " << before;
}

}  // namespace
}  // namespace taldrum
