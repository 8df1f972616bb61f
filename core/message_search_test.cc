// The search over stored message files: real files in a temporary folder.
#include "core/message_search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::TempDir;
using testing::WriteFileBytes;

// Every hit as "line:text".
std::vector<std::string> Hits(LineScanner& scanner, std::string_view bytes) {
  // Hits come back in the order the scanner reports them, so comparing vectors checks the order as
  // well as the content.
  std::vector<std::string> hits;
  scanner.ScanBytes(bytes, [&](uint64_t line, std::string_view text) {
    hits.push_back(std::to_string(line) + ":" + std::string(text));
    // Returning false would end the scan at the first hit, and the cases with several hits would
    // lose the rest.
    return true;
  });
  return hits;
}

// Each row is a small text with its complete list of hits, so a line reported too often fails just
// as a missed one does. In the near miss row, "abcab" agrees with "abcaabcab" for four characters
// at position 0, fails on the fifth, and really begins at position 4; a scan that skipped too far
// after the failure would lose it.
TEST(LineScanner, FindsTheLinesThatHoldTheText) {
  const struct {
    const char* name;
    const char* text;
    bool match_case;
    // A std::string rather than a char pointer, because one row holds a NUL byte: its length of 7
    // is given explicitly, or the text would end at "b".
    std::string bytes;
    std::vector<std::string> hits;
  } cases[] = {
      {"line numbers from 1, CR LF dropped",
       "port 12",
       true,
       "a\r\nport 12 down\r\nb\r\nport 12 up\r\n",
       {"2:port 12 down", "4:port 12 up"}},
      {"one hit per line however often", "ab", true, "ab ab ab\r\nx\r\n", {"1:ab ab ab"}},
      {"at the very start and the very end", "x", true, "x\r\n\r\nyx", {"1:x", "3:yx"}},
      {"case counts", "Port", true, "port\r\nPort\r\nPORT\r\n", {"2:Port"}},
      {"case does not count",
       "Port",
       false,
       "port\r\nPort\r\nPORT\r\npor\r\n",
       {"1:port", "2:Port", "3:PORT"}},
      {"bare LF and NUL bytes",
       "b",
       true,
       std::string("a\nb\0c\nd", 7),
       {std::string("2:b\0c", 5)}},
      {"bytes above 127", "\xE9t\xE9", true, "\xE9t\xE9\r\n\xC9T\xC9\r\n", {"1:\xE9t\xE9"}},
      {"a near miss", "abcab", true, "abcaabcab\r\n", {"1:abcaabcab"}},
      {"no line", "zz", true, "", {}},
  };
  // A new scanner for each row, since the text and the case rule are fixed when it is constructed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineScanner scanner(c.text, c.match_case);
    EXPECT_EQ(c.hits, Hits(scanner, c.bytes));
  }
}

// Against a plain line-by-line search, on texts of few letters where near misses abound: the
// sixteen-at-a-time candidates, their ends and the case bit ("@" and "`" differ only in it).
TEST(LineScanner, AgreesWithAPlainSearchOnTextsFullOfNearMisses) {
  // A fixed start value gives the same texts on every run, so a failing round can be repeated.
  unsigned state = 7;
  // The unsigned arithmetic wraps by definition; the shift drops the low bits, which in a
  // generator of this kind repeat after short periods.
  const auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
  const std::string alphabet = "abAB@`\n";
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    // 20 to 319 characters, the length drawn once before the loop.
    for (size_t n = 20 + next() % 300; n > 0; --n) bytes += alphabet[next() % alphabet.size()];
    std::string needle;
    // One to five letters. The line end is last in the alphabet and is left out by the "- 1": a
    // needle holding it could not occur within a line.
    for (size_t n = 1 + next() % 5; n > 0; --n) needle += alphabet[next() % (alphabet.size() - 1)];
    const bool match_case = round % 2 == 0;
    const auto fold = [&](std::string text) {
      if (!match_case) {
        // Only A to Z are folded. "@" is 64 and "`" is 96, also 32 apart, and they must stay
        // different characters even when case does not count.
        for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      }
      return text;
    };
    std::vector<std::string> expected;
    size_t start = 0;
    // With "<=" a text that ends in a line end gets one more, empty line; the needle is never
    // empty, so that line adds no hit.
    for (uint64_t line = 1; start <= bytes.size(); ++line) {
      size_t end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      const std::string text = bytes.substr(start, end - start);
      if (fold(text).find(fold(needle)) != std::string::npos) {
        expected.push_back(std::to_string(line) + ":" + text);
      }
      // After the last line `end` is the size, so `start` becomes size + 1 and the loop ends.
      start = end + 1;
    }
    LineScanner scanner(needle, match_case);
    // ASSERT rather than EXPECT, so the first disagreement ends the test and its needle and text
    // are not buried under later rounds.
    ASSERT_EQ(expected, Hits(scanner, bytes))
        << "needle \"" << needle << "\" in \"" << bytes << "\"";
  }
}

// Blocks end where lines end: a hit in a line that straddles a block, and the numbers of lines
// far beyond the first block, come out as in one piece.
TEST(LineScanner, AFileOfManyBlocksReadsAsOnePiece) {
  TempDir dir;
  std::string bytes;
  std::vector<std::string> expected;
  for (int i = 1; i <= 60000; ++i) {
    std::string line = "<13>host message number " + std::to_string(i);
    // Seven lines get the needle, from 7919 to 55433 (7 * 7919), spread over the whole file.
    if (i % 7919 == 0) {
      line += " needle";
      expected.push_back(std::to_string(i) + ":" + line);
    }
    bytes += line + "\r\n";
  }
  bytes += std::string(3 << 20, 'y') + " needle";  // a last line longer than a block, no line end
  expected.push_back("60001:" + std::string(3 << 20, 'y') + " needle");
  WriteFileBytes(dir / "f.log", bytes);
  LineScanner scanner("needle", true);
  std::vector<std::string> hits;
  std::atomic<uint64_t> read{0};
  const std::atomic<bool> stop{false};
  ASSERT_TRUE(scanner.ScanFile(
      dir / "f.log",
      [&](uint64_t line, std::string_view text) {
        hits.push_back(std::to_string(line) + ":" + std::string(text));
        return true;
      },
      stop, &read));
  EXPECT_EQ(expected, hits);
  // The count covers every byte of the file, line ends included, not just the lines that hit.
  EXPECT_EQ(bytes.size(), read.load());
  EXPECT_FALSE(scanner.ScanFile(
      dir / "missing.log", [](uint64_t, std::string_view) { return true; }, stop));
}

TEST(ReadLinesAround, TakesTheLinesAroundOneAndSaysWhetherThatIsAll) {
  TempDir dir;
  // The fifth line has no line end, so the excerpts that reach it must end without one.
  WriteFileBytes(dir / "f.log", "1\r\n2\r\n3\r\n4\r\n5");
  const struct {
    uint64_t line;
    uint64_t context;
    std::string text;
    uint64_t first_line;
    bool whole;
  } cases[] = {
      {3, 10, "1\r\n2\r\n3\r\n4\r\n5", 1, true},
      {3, 1, "2\r\n3\r\n4\r\n", 2, false},
      {1, 1, "1\r\n2\r\n", 1, false},
      {5, 1, "4\r\n5", 4, false},
      {4, 1, "3\r\n4\r\n5", 3, false},
      {1, 4, "1\r\n2\r\n3\r\n4\r\n5", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + " +-" + std::to_string(c.context));
    const FileExcerpt excerpt = ReadLinesAround(dir / "f.log", c.line, c.context);
    EXPECT_EQ(c.text, excerpt.text);
    EXPECT_EQ(c.first_line, excerpt.first_line);
    EXPECT_EQ(c.whole, excerpt.whole);
  }
  EXPECT_EQ("File not found", testing::ErrorOf([&] { ReadLinesAround(dir / "none.log", 1, 1); }));
}

class MessageFilesTest : public ::testing::Test {
 protected:
  // Keeps the order of the files, so the comparisons check the sorting too.
  std::vector<std::string> Relatives(const std::vector<StoredFile>& files) {
    std::vector<std::string> names;
    for (const StoredFile& file : files) names.push_back(file.relative);
    return names;
  }
  // GoogleTest builds a new fixture for each test, so no test sees the files of another.
  TempDir dir_;
};

TEST_F(MessageFilesTest, ListsTheMessageFilesAndTheirSenders) {
  for (const char* name :
       {"10.0.0.2/20261216.log", "10.0.0.10/20261217.log", "9.0.0.1/20261217.log",
        "10.0.0.2/notes.txt", "audit.log", "lang/english.ini"}) {
    WriteFileBytes(dir_ / name, "x\r\n");
  }
  const FileNameShape shape("%\\yyyymmdd'.log'", {});
  const std::vector<StoredFile> files = ListMessageFiles(dir_.path(), shape);
  EXPECT_EQ((std::vector<std::string>{"10.0.0.10/20261217.log", "10.0.0.2/20261216.log",
                                      "9.0.0.1/20261217.log"}),
            Relatives(files));
  EXPECT_EQ((std::vector<std::string>{"9.0.0.1", "10.0.0.2", "10.0.0.10"}), SendersOf(files));
  EXPECT_EQ(3u, files[0].size);
}

TEST_F(MessageFilesTest, TheRangeSelectsFilesByTheTimeTheirNamesSay) {
  for (const char* name : {"1.1.1.1/20261215.log", "1.1.1.1/20261216.log", "1.1.1.1/20261217.log",
                           "2.2.2.2/20261216.log"}) {
    WriteFileBytes(dir_ / name, "x\r\n");
  }
  const FileNameShape shape("%\\yyyymmdd'.log'", {});
  const std::vector<StoredFile> files = ListMessageFiles(dir_.path(), shape);
  const auto select = [&](std::string host, std::optional<DateTime> from,
                          std::optional<DateTime> to) {
    // The text stays empty, as only the sender and the range take part in selecting files.
    SearchQuery query;
    query.host = std::move(host);
    query.from = from;
    query.to = to;
    return Relatives(SelectFiles(files, shape, query));
  };
  // A name with only a date stands for its whole day: a range from noon on the 16th still takes
  // that day's file, and one that ends at noon takes it as well.
  const DateTime noon_16{2026, 12, 16, 12};
  const DateTime end_16{2026, 12, 16, 23, 59, 59};
  // Midnight is the first moment of the 17th, and a range that ends there already includes that
  // day's file; one that ends at 23:59:59 on the 16th does not.
  const DateTime start_17{2026, 12, 17, 0};
  EXPECT_EQ(4u, select("", std::nullopt, std::nullopt).size());
  EXPECT_EQ((std::vector<std::string>{"1.1.1.1/20261216.log", "2.2.2.2/20261216.log"}),
            select("", noon_16, end_16));
  EXPECT_EQ((std::vector<std::string>{"1.1.1.1/20261216.log", "1.1.1.1/20261217.log"}),
            select("1.1.1.1", noon_16, start_17));
  EXPECT_EQ((std::vector<std::string>{"1.1.1.1/20261215.log", "1.1.1.1/20261216.log"}),
            select("1.1.1.1", std::nullopt, noon_16));
  EXPECT_EQ(std::vector<std::string>{}, select("3.3.3.3", std::nullopt, std::nullopt));
}

TEST_F(MessageFilesTest, WithoutADateInTheNameTheLastChangeSelects) {
  WriteFileBytes(dir_ / "1.1.1.1.log", "x\r\n");
  WriteFileBytes(dir_ / "2.2.2.2.log", "x\r\n");
  // 72 hours back against a range that starts 48 hours back leaves a day to spare, so a clock
  // change between summer and winter time cannot tip the result.
  std::filesystem::last_write_time(
      dir_ / "2.2.2.2.log", std::filesystem::file_time_type::clock::now() - std::chrono::hours(72));
  const FileNameShape shape("%'.log'", {});
  SearchQuery query;
  // Two days ago, local time: a file changed since may hold lines of the range.
  const auto two_days_ago = std::chrono::system_clock::now() - std::chrono::hours(48);
  query.from = LocalTimeOf(
      std::chrono::duration_cast<std::chrono::seconds>(two_days_ago.time_since_epoch()).count());
  EXPECT_EQ(std::vector<std::string>{"1.1.1.1.log"},
            Relatives(SelectFiles(ListMessageFiles(dir_.path(), shape), shape, query)));
}

}  // namespace
}  // namespace taldrum
