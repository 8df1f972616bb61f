// The search page's logic with a recording view: real files in a temporary folder, a real search
// thread, the view's poll timer run by hand.
#include "desktop/search_page.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::ErrorOf;
using testing::TempDir;

// A path as the platform writes it: the viewer gets the file's own path, "\" on Windows.
std::string Native(std::string path) {
  // Works on the whole string, so a title built as path plus ":3" can be passed in one go; only
  // the separators change.
  for (char& c : path) {
    if (c == '/') c = kPathDelimiter;
  }
  return path;
}
using testing::WriteFileBytes;

// Keeps what the page last told the view, so a test can compare it after a poll. Captions and
// percentages are kept as histories that run on over several searches, which is why later checks
// look at back().
class RecordingView : public SearchPageView {
 public:
  void SetSenderChoices(const std::vector<std::string>& choices) override { senders = choices; }
  void SetSearchButton(const std::string& caption) override { buttons.push_back(caption); }
  void SetSearchProgress(int percent) override { progress.push_back(percent); }
  void ClearSearchResults() override { rows.clear(); }
  void AddSearchResults(std::span<const SearchResult> results) override {
    for (const SearchResult& r : results) {
      // One string per row, as "host file:line text", lets a single comparison cover every field
      // the list shows.
      rows.push_back(r.host + " " + r.file + ":" + std::to_string(r.line) + " " + r.text);
    }
  }
  void SetSearchNote(const std::string& text) override { note = text; }
  // The delay is ignored and no timer runs: the flag only records that a poll was asked for, and
  // RunToEnd() does the polling.
  void ScheduleSearchPoll(std::chrono::milliseconds) override { poll_scheduled = true; }
  void ShowFile(const std::string& title, const std::string& text, uint64_t line) override {
    shown = title + ":" + std::to_string(line);
    shown_text = text;
  }

  std::vector<std::string> senders;
  std::vector<std::string> buttons;
  std::vector<int> progress;
  std::vector<std::string> rows;
  std::string note;
  bool poll_scheduled = false;
  std::string shown;
  std::string shown_text;
};

TEST(ParseSearchTime, ReadsADayOrADayAndATime) {
  // Writes all six fields out, so that one comparison also catches a wrong hour or second; "none"
  // stands for nullopt.
  const auto text = [](std::string_view typed, bool end_of_day) {
    const std::optional<DateTime> t = ParseSearchTime(typed, end_of_day);
    if (!t) return std::string("none");
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day,
                  t->hour, t->minute, t->second);
    return std::string(buffer);
  };
  EXPECT_EQ("none", text("", false));
  // Blanks alone count as an empty text, not as a wrong one.
  EXPECT_EQ("none", text("  ", true));
  EXPECT_EQ("2026-12-17 00:00:00", text("2026-12-17", false));
  EXPECT_EQ("2026-12-17 23:59:59", text(" 2026-12-17 ", true));
  EXPECT_EQ("2026-12-17 09:05:00", text("2026-12-17 09:05", false));
  // A minute typed without seconds reaches to its last second as an upper bound, while the seconds
  // typed in the next case stay as they are.
  EXPECT_EQ("2026-12-17 09:05:59", text("2026-12-17 09:05", true));
  EXPECT_EQ("2026-12-17 09:05:07", text("2026-12-17 09:05:07", true));
  // Out-of-range months, days and hours, single digits, another order and a "T" between day and
  // time must all throw, with the typed text quoted in the message.
  for (const char* wrong : {"2026-13-01", "2026-12-00", "17.12.2026", "2026-12-17 24:00",
                            "2026-12-17 9:05", "2026-12-17T09:05", "2026-1-7", "yesterday"}) {
    EXPECT_EQ(
        "\"" + std::string(wrong) + "\" is no date and time: write yyyy-mm-dd or yyyy-mm-dd hh:nn",
        ErrorOf([&] { ParseSearchTime(wrong, false); }))
        << wrong;
  }
}

class SearchPageTest : public ::testing::Test {
 protected:
  // The language function returns the text passed with each key, so the tests compare against the
  // built-in English wording.
  SearchPageTest()
      : page_(view_, dir_.path(), "%\\yyyymmdd'.log'", {},
              [](std::string_view, std::string_view value) { return std::string(value); }) {}

  // Runs the view's timer until the search has ended; false when it never did.
  bool RunToEnd() {
    // Up to 2000 rounds of at least 5 ms give a search some ten seconds before the test counts it
    // as hung.
    for (int i = 0; i < 2000 && page_.Running(); ++i) {
      // The flag is cleared in each round, so this holds only if SearchClicked() asks for the
      // first poll and every Poll() that leaves the search running asks for the next.
      EXPECT_TRUE(view_.poll_scheduled);
      view_.poll_scheduled = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      page_.Poll();
    }
    return !page_.Running();
  }

  // The defaults search every sender with no time limits and without regard to letter case.
  SearchForm Form(std::string text, int sender = 0, std::string from = "", std::string to = "") {
    SearchForm form;
    form.text = std::move(text);
    form.sender = sender;
    form.from = std::move(from);
    form.to = std::move(to);
    return form;
  }

  // The order of these three matters: the page is built last and destroyed first, so its thread
  // has ended before the view and the folder go away.
  TempDir dir_;
  RecordingView view_;
  SearchPage page_;
};

TEST_F(SearchPageTest, FindsLinesBySenderRangeAndTextAndSaysHowMany) {
  WriteFileBytes(dir_ / "10.0.0.2/20261215.log", "port 12 down\r\nport 13 down\r\n");
  WriteFileBytes(dir_ / "10.0.0.2/20261216.log", "x\r\nPort 12 up\r\nport 12 up\r\n");
  WriteFileBytes(dir_ / "10.0.0.10/20261216.log", "port 12 flaps\r\n");
  // Holds the text looked for, but its name does not fit the file name format, so it must not
  // appear among the results.
  WriteFileBytes(dir_ / "audit.log", "port 12\r\n");
  page_.Opened();
  EXPECT_EQ((std::vector<std::string>{"all", "10.0.0.2", "10.0.0.10"}), view_.senders);

  SearchForm with_case = Form("port 12");
  with_case.match_case = true;
  page_.SearchClicked(with_case);
  EXPECT_EQ((std::vector<std::string>{"Search", "Cancel"}), view_.buttons);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ((std::vector<std::string>{"10.0.0.10 10.0.0.10/20261216.log:1 port 12 flaps",
                                      "10.0.0.2 10.0.0.2/20261215.log:1 port 12 down",
                                      "10.0.0.2 10.0.0.2/20261216.log:3 port 12 up"}),
            view_.rows);
  EXPECT_EQ("3 lines found", view_.note);
  EXPECT_EQ("Search", view_.buttons.back());
  EXPECT_EQ(100, view_.progress.back());

  // Sender 1 is 10.0.0.2; the range keeps the 16th; letter case no longer counts.
  page_.SearchClicked(Form("port 12", 1, "2026-12-16 08:00", "2026-12-16"));
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ((std::vector<std::string>{"10.0.0.2 10.0.0.2/20261216.log:2 Port 12 up",
                                      "10.0.0.2 10.0.0.2/20261216.log:3 port 12 up"}),
            view_.rows);
  EXPECT_EQ("2 lines found", view_.note);

  page_.ResultActivated(1);
  EXPECT_EQ(Native(dir_ / "10.0.0.2/20261216.log:3"), view_.shown);
  // A short file is shown whole with its line ends untouched, so the line number is the one in the
  // file.
  EXPECT_EQ("x\r\nPort 12 up\r\nport 12 up\r\n", view_.shown_text);
  page_.ResultActivated(2);  // no such row: nothing
  EXPECT_EQ(Native(dir_ / "10.0.0.2/20261216.log:3"), view_.shown);
}

TEST_F(SearchPageTest, WhatCannotBeReadStartsNothing) {
  page_.Opened();
  EXPECT_EQ("Type the text to look for", ErrorOf([&] { page_.SearchClicked(Form("")); }));
  EXPECT_EQ("\"tomorrow\" is no date and time: write yyyy-mm-dd or yyyy-mm-dd hh:nn",
            ErrorOf([&] { page_.SearchClicked(Form("x", 0, "tomorrow")); }));
  // Both errors come before a thread is started or the button changes, so the caption set before
  // the clicks is still the only one.
  EXPECT_FALSE(page_.Running());
  EXPECT_EQ((std::vector<std::string>{"Search"}), view_.buttons);
}

TEST_F(SearchPageTest, StopsAtTenThousandLinesAndSaysSo) {
  std::string lines;
  for (int i = 0; i < 12000; ++i) lines += "hit " + std::to_string(i) + "\r\n";
  WriteFileBytes(dir_ / "1.1.1.1/20261216.log", lines);
  // This file matches too, but the limit is reached within the first one, so nothing from here may
  // be listed.
  WriteFileBytes(dir_ / "1.1.1.1/20261217.log", "hit\r\n");
  page_.Opened();
  page_.SearchClicked(Form("hit"));
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(kMaxSearchResults, view_.rows.size());
  // The page's results and the view's rows must stay the same length, because ResultActivated()
  // takes a row of the list as an index into the results.
  EXPECT_EQ(kMaxSearchResults, page_.Results().size());
  EXPECT_EQ("1.1.1.1 1.1.1.1/20261216.log:10000 hit 9999", view_.rows.back());
  EXPECT_EQ("10000 lines found; the search stopped there", view_.note);
}

// A long file is shown as the lines around the one found, so the view never takes in a file of
// any size; a file gone since the search is an error.
TEST_F(SearchPageTest, ALongFileShowsTheLinesAroundTheOneFound) {
  std::string lines;
  // Each line holds its own number, which makes the ends of the excerpt easy to check.
  for (int i = 1; i <= 20000; ++i) lines += (i == 12000 ? "found" : std::to_string(i)) + "\r\n";
  WriteFileBytes(dir_ / "1.1.1.1/20261216.log", lines);
  page_.Opened();
  page_.SearchClicked(Form("found"));
  ASSERT_TRUE(RunToEnd());
  page_.ResultActivated(0);
  EXPECT_EQ(Native(dir_ / "1.1.1.1/20261216.log, lines 7000-17000:5001"), view_.shown);
  // Searching backwards from position 0 can only match at the very start, so this checks what the
  // text begins with.
  EXPECT_EQ(0u, view_.shown_text.rfind("7000\r\n", 0));
  EXPECT_TRUE(view_.shown_text.ends_with("\r\n17000\r\n"));
  // The row outlives its file: the text is read when the row is activated, not kept from the
  // search.
  std::filesystem::remove(dir_ / "1.1.1.1/20261216.log");
  EXPECT_EQ("File not found", ErrorOf([&] { page_.ResultActivated(0); }));
}

// A second press cancels: the thread stops between two blocks and the page says so. A search may
// end before the press lands, so it is tried a few times.
TEST_F(SearchPageTest, TheButtonCancelsARunningSearch) {
  // Forty files of at least 1 MiB each, none with the text looked for, keep the thread busy long
  // enough for the second press to find it running.
  const std::string block = [] {
    std::string text;
    while (text.size() < (1 << 20)) text += "<13>an ordinary line with a hit in it\r\n";
    return text;
  }();
  for (int i = 0; i < 40; ++i) {
    WriteFileBytes(dir_ / ("1.1.1." + std::to_string(i + 1) + "/20261216.log"), block);
  }
  page_.Opened();
  bool cancelled = false;
  for (int attempt = 0; attempt < 3 && !cancelled; ++attempt) {
    page_.SearchClicked(Form("no such text"));
    // No poll comes between the two presses, so the thread has not been joined and Running() still
    // holds here.
    page_.SearchClicked(Form("no such text"));
    ASSERT_TRUE(RunToEnd());
    cancelled = view_.note == "0 lines found; cancelled";
    if (!cancelled) {
      EXPECT_EQ("0 lines found", view_.note);
    }
    EXPECT_EQ("Search", view_.buttons.back());
  }
  EXPECT_TRUE(cancelled);
  // A cancelled search must not report itself complete.
  EXPECT_LT(view_.progress.back(), 100);
}

TEST(SearchColumnsTest, HeadingsFromTheLanguageAndWidths) {
  const std::vector<SearchColumn> columns =
      SearchColumns([](std::string_view key, std::string_view text) {
        // Only one key is translated, which shows that each heading is looked up by itself and the
        // others keep their English text.
        return key == "SearchColumnFile" ? std::string("Datei") : std::string(text);
      });
  ASSERT_EQ(columns.size(), 4u);
  const char* captions[] = {"Sender", "Datei", "Line", "Text"};
  const int widths[] = {90, 150, 50, 400};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(columns[i].caption, captions[i]) << i;
    EXPECT_EQ(columns[i].width, widths[i]) << i;
  }
}

}  // namespace
}  // namespace taldrum
