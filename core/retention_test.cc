// Which files a pattern makes, and their removal once old: real files in a temporary folder, their
// change times set into the past.
#include "core/retention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_name_shape.h"
#include "core/log_files.h"
#include "testing/log_files_fixture.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using testing::kMoment;
using testing::LogTexts;
using testing::TempDir;
using testing::WriteFileBytes;

// Checks first how FileNameShape reads paths, from a table of patterns and from paths that
// LogFiles builds. It then runs RemoveOldMessageFiles on real files with backdated change times,
// and compares the counts and whatever is left on disk. The last test feeds hand-made
// RetentionPass values to the two line builders, so it needs no files.
struct ShapeCase {
  const char* name;
  const char* pattern;
  const char* relative;
  bool matches;
  NamedFile expected;
};

TEST(FileNameShape, MatchesWhatThePatternCanMakeAndReadsItsFields) {
  // In the row "minute after the hour", the mm after yyyy reads month 12, while the mm after hh
  // reads minute 5 out of "0905". The midnight row has no time in its path, so hour, minute and
  // second must stay at NamedFile's defaults.
  const ShapeCase cases[] = {
      {"per sender and day",
       R"(%\yyyymmdd'.log')",
       "192.168.0.7/20261217.log",
       true,
       {"192.168.0.7", 2026, 12, 17}},
      {"Windows separators",
       R"(%\yyyymmdd'.log')",
       R"(10.0.0.1\20261217.log)",
       true,
       {"10.0.0.1", 2026, 12, 17}},
      {"a folder that is no address", R"(%\yyyymmdd'.log')", "notes/20261217.log", false, {}},
      {"a day too short", R"(%\yyyymmdd'.log')", "1.2.3.4/2026127.log", false, {}},
      {"a copy beside it", R"(%\yyyymmdd'.log')", "1.2.3.4/20261217.log.bak", false, {}},
      {"the audit log", R"(%\yyyymmdd'.log')", "audit.log", false, {}},
      {"sender inside the name",
       R"(yyyy'\'mm'\'%' 'dd'.txt')",
       "2026/12/1.2.3.4 17.txt",
       true,
       {"1.2.3.4", 2026, 12, 17}},
      {"shown default", R"(YYYY'\'MMDD'.txt')", "2026/1217.txt", true, {"", 2026, 12, 17}},
      {"one-digit month and day", "yyyy'-'m'-'d", "2026-1-9", true, {"", 2026, 1, 9}},
      {"two-digit year, hour and minute",
       "yymmddhhnn",
       "2612170905",
       true,
       {"", 2026, 12, 17, 9, 5}},
      {"minute after the hour", "yyyymmdd'-'hhmm", "20261217-0905", true, {"", 2026, 12, 17, 9, 5}},
      {"month names", "mmm'-'%", "Dec-1.2.3.4", true, {"1.2.3.4", -1, 12}},
      {"a long month name not cut", "mmmm", "June", true, {"", -1, 6}},
      {"leading and doubled separators",
       R"('\'%'\\'yyyy)",
       "1.2.3.4/2026",
       true,
       {"1.2.3.4", 2026}},
      {"quoted signs of expressions", "'a+b(1)'yyyy", "a+b(1)2026", true, {"", 2026}},
      {"quoted signs are not expressions", "'a+b(1)'yyyy", "aab(1)2026", false, {}},
      {"the empty pattern", "", "12/17/26 09:05:30", true, {"", 2026, 12, 17, 9, 5, 30}},
      {"the empty pattern at midnight", "", "12/17/26", true, {"", 2026, 12, 17}},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<NamedFile> named = FileNameShape(c.pattern, {}).Match(c.relative);
    // A wrong outcome ends the whole test here, later rows included. This also guards the
    // dereferences below, which need a value.
    ASSERT_EQ(c.matches, named.has_value());
    if (!named) continue;
    // Fields left out of a row's braces hold NamedFile's defaults, so these checks also prove that
    // Match leaves alone what the pattern does not name.
    EXPECT_EQ(c.expected.host, named->host);
    EXPECT_EQ(c.expected.year, named->year);
    EXPECT_EQ(c.expected.month, named->month);
    EXPECT_EQ(c.expected.day, named->day);
    EXPECT_EQ(c.expected.hour, named->hour);
    EXPECT_EQ(c.expected.minute, named->minute);
    EXPECT_EQ(c.expected.second, named->second);
  }
}

// Whatever the writer makes of a pattern, the shape takes back: the two read patterns alike.
TEST(FileNameShape, TakesBackEveryPathTheWriterMakes) {
  // The writer and the shape must get the same locale, since patterns are read through it on both
  // sides.
  LocaleValues locale;
  locale.date_separator = "-";
  locale.short_date_format = "dd/mm/yyyy";
  for (const char* pattern :
       {R"(%\yyyymmdd'.log')", "yyyy'\\'mm'\\'%' 'dd'.txt'", "ddd dd mmmm yyyy hh'h'nn %",
        "yy/mm/dd'\\'%", "ddddd'\\'%", "c", "hh:nn:ss am/pm yyyy", "\"%\"yyyy", "zzz-yyyy"}) {
    SCOPED_TRACE(pattern);
    LogFiles files(
        "/base/", [] { return kMoment; }, locale);
    files.FileNameFormat = pattern;
    const std::string path = files.MessageFilePath("10.20.0.3", kMoment);
    // Match takes a path relative to the directory, so the six characters of "/base/" are cut off.
    const std::string relative = path.substr(std::string("/base/").size());
    const std::optional<NamedFile> named = FileNameShape(pattern, locale).Match(relative);
    ASSERT_TRUE(named) << relative;
    // Patterns such as "c" and "zzz-yyyy" carry no sender, so there is no host to compare.
    if (std::string(pattern).find('%') != std::string::npos) {
      EXPECT_EQ("10.20.0.3", named->host);
    }
    // A field the path does not give stays -1: "zzz-yyyy" gives a year but neither month nor day.
    // Where a field is given, it must be that of kMoment, 2024-12-14.
    if (named->year != -1) {
      EXPECT_EQ(2024, named->year);
    }
    if (named->month != -1) {
      EXPECT_EQ(12, named->month);
    }
    if (named->day != -1) {
      EXPECT_EQ(14, named->day);
    }
  }
}

// One of year, month or day is enough, so "mmm" alone counts. Hours and minutes, "dddd" and
// letters inside quotes do not.
TEST(FileNameShape, NamesADateOnlyWithAYearAMonthOrADay) {
  const struct {
    const char* pattern;
    bool names_date;
  } cases[] = {
      {R"(%\yyyymmdd'.log')", true},
      {"%'-'yy", true},
      {"mmm'\\'%", true},
      {"%'-'d", true},
      {"", true},
      {"%'.log'", false},
      {"%'-'hhnn", false},
      {"dddd'\\'%", false},
      {"'yyyy mm dd'%", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.names_date, FileNameShape(c.pattern, {}).NamesDate()) << c.pattern;
  }
}

// Each test gets a fresh fixture and so its own directory. Tests call Make, then Pass, then
// Listing; a second Pass in the same test works on what the first one left.
class RetentionTest : public ::testing::Test {
 protected:
  // A file of `bytes` bytes whose last change lies `age` in the past.
  void Make(const std::string& relative, hours age, size_t bytes = 10) {
    const std::string path = dir_ / relative;
    WriteFileBytes(path, std::string(bytes, 'x'));
    // Set after the write, because writing the file would move its change time back to now.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  // Every file and folder below the directory, "/" after folders, sorted.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      // The generic form has "/" on every platform, so one expected list serves them all.
      const std::string name = fs::relative(e.path(), dir_.path()).generic_string();
      names.push_back(e.is_directory() ? name + "/" : name);
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  RetentionPass Pass(const char* pattern, int days) {
    // Stays false, so the pass goes through all the files.
    const std::atomic<bool> stop{false};
    return RemoveOldMessageFiles(dir_.path(), FileNameShape(pattern, {}),
                                 std::chrono::system_clock::now() - hours(24 * days), stop);
  }

  TempDir dir_;
};

TEST_F(RetentionTest, RemovesOnlyOldMessageFilesAndTheFoldersTheyLeaveEmpty) {
  const hours old(24 * 10);
  Make("1.2.3.4/20261101.log", old, 1000);
  Make("1.2.3.4/20261102.log", old, 500);
  Make("1.2.3.4/20261215.log", hours(1));     // young
  Make("5.6.7.8/20261101.log", old, 2);       // its folder goes with it
  Make("5.6.7.8/notes.txt", hours(24 * 10));  // no message file: stays, and the folder
  Make("9.9.9.9/20261101.log", old);          // folder emptied: goes
  Make("audit.log", old);
  Make("error.log", old);
  Make("taldrum.ini", old);
  Make("lang/english.ini", old);
  Make("20261101.log", old);                    // no sender: not the pattern's
  fs::create_directory(dir_ / "empty before");  // not emptied by this pass: stays
  // With a cut-off seven days back, the files aged ten days are old enough and the one aged an
  // hour is not.
  const RetentionPass pass = Pass(R"(%\yyyymmdd'.log')", 7);
  EXPECT_EQ(4u, pass.removed);
  EXPECT_EQ(1512u, pass.bytes);
  EXPECT_EQ(0u, pass.failed);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((std::vector<std::string>{"1.2.3.4/", "1.2.3.4/20261215.log", "20261101.log",
                                      "5.6.7.8/", "5.6.7.8/notes.txt", "audit.log", "empty before/",
                                      "error.log", "lang/", "lang/english.ini", "taldrum.ini"}),
            Listing());
}

TEST_F(RetentionTest, NeverTakesTheSystemsOwnFilesForMessageFiles) {
  const hours old(24 * 10);
  // Patterns that could name them; their files stay all the same.
  Make("20261101.exe", old);
  Make("lang/20261101", old);
  Make("20261101", old);
  // The pattern fits the file's name and the file is old enough, so the zero comes from the files
  // that ListMessageFiles leaves out.
  EXPECT_EQ(0u, Pass("yyyymmdd'.exe'", 7).removed);
  EXPECT_EQ(0u, Pass("'lang\\'yyyymmdd", 7).removed);
  // The counterpart to the two zeros: a file of the same age, neither a program nor in "lang", is
  // removed. It is still there because the earlier passes took nothing.
  EXPECT_EQ(1u, Pass("yyyymmdd", 7).removed);
  EXPECT_EQ((std::vector<std::string>{"20261101.exe", "lang/", "lang/20261101"}), Listing());
}

TEST_F(RetentionTest, NestedFoldersEmptiedUpToTheDirectory) {
  Make("2026/11/1.2.3.4 01.txt", hours(24 * 40));
  Make("2026/12/1.2.3.4 01.txt", hours(1));
  // Removing the November file empties 2026/11, which goes. Its parent 2026 is looked at
  // afterwards and stays, since it still holds 2026/12.
  EXPECT_EQ(1u, Pass(R"(yyyy'\'mm'\'%' 'dd'.txt')", 30).removed);
  EXPECT_EQ((std::vector<std::string>{"2026/", "2026/12/", "2026/12/1.2.3.4 01.txt"}), Listing());
}

// Builds a pass without failures, so the line builders can be tested with sizes that would be
// costly to create on disk.
RetentionPass Removed(size_t files, uintmax_t bytes) {
  RetentionPass pass;
  pass.removed = files;
  pass.bytes = bytes;
  return pass;
}

TEST(RetentionLines, SayWhatWentAndWhatCouldNot) {
  const DateTime cutoff{2026, 11, 17};
  // Nothing removed gives an empty line, which RetentionWorker::Run takes as a sign to log
  // nothing.
  EXPECT_EQ("", RetentionAuditLine({}, cutoff));
  // Units are decimal: 34,210,000 / 1e6 is 34.21, printed with one digit as 34.2.
  EXPECT_EQ("Retention: 12 files removed (34.2 MB), older than 2026-11-17",
            RetentionAuditLine(Removed(12, 34'210'000), cutoff));
  // Below 1000 the bytes are printed whole, and a count of one takes the singular "file".
  EXPECT_EQ("Retention: 1 file removed (800 bytes), older than 2026-11-17",
            RetentionAuditLine(Removed(1, 800), cutoff));
  EXPECT_EQ("Retention: 3 files removed (1.5 kB), older than 2026-11-17",
            RetentionAuditLine(Removed(3, 1500), cutoff));
  EXPECT_EQ("Retention: 2 files removed (2.0 GB), older than 2026-11-17",
            RetentionAuditLine(Removed(2, 2'000'000'000), cutoff));
  // Only the failed count matters here, so five removed files still give no error line.
  EXPECT_EQ("", RetentionErrorLine(Removed(5, 10)));
  RetentionPass failed;
  failed.failed = 2;
  // The builder appends this text unchanged, so it must already hold both path and reason, as
  // RemoveOldMessageFiles writes it.
  failed.first_failure = "/x/1.2.3.4/a: Permission denied";
  EXPECT_EQ("Retention: 2 files could not be removed, the first: /x/1.2.3.4/a: Permission denied",
            RetentionErrorLine(failed));
}

}  // namespace
}  // namespace taldrum
