/*
 * Drives SenderTabs against a fake window that keeps its pages as a plain list and records each
 * request. The tests open tabs by sender, then press keys, click or run commands, and compare the
 * page list, the active page and the recorded requests with what they expect. No timer runs: the
 * fake only notes the delay asked for, and a test calls Flush itself with a time it chooses, so
 * refresh intervals pass without waiting.
 */
#include "desktop/sender_tabs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/taldrum_main.h"

namespace taldrum {
namespace {

using ::testing::ElementsAre;
using std::chrono::milliseconds;

// Pages as a list of record indexes (-1 for the settings page), and what was asked of the view.
class FakeView : public SenderTabsView {
 public:
  // Throws before touching the list, as the interface demands of a failed add, and resets the flag
  // so that just one call fails and a retry succeeds.
  void AddSenderPage(int index) override {
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("no page");
    }
    pages.push_back(index);
  }
  // Checks the page number worked out by SenderTabs against the record that really stands there.
  // The active index is only pulled back when it falls past the end; any other change has to come
  // from SetActivePage.
  void RemoveSenderPage(int index, int page) override {
    EXPECT_EQ(pages.at(static_cast<size_t>(page)), index);
    pages.erase(pages.begin() + page);
    if (active >= static_cast<int>(pages.size())) active = static_cast<int>(pages.size()) - 1;
  }
  int PageCount() const override { return static_cast<int>(pages.size()); }
  int ActivePage() const override { return active; }
  void SetActivePage(int page) override { active = page; }
  void RefreshSenderBox(int index) override { refreshed.push_back(index); }
  void ShowFindBar(int index, bool visible) override { find_bar = visible ? index : -1; }
  void SetFindResult(int, const std::string& text) override { find_result = text; }
  void FocusSenderBox(int index) override { focused = index; }
  void CopyToClipboard(const std::string& text) override { clipboard = text; }
  void ShowCounts(const std::string& text) override { counts = text; }
  // Only records the delay. Nothing calls Flush later, so the list's size tells how many refreshes
  // were asked for.
  void ScheduleFlush(milliseconds delay) override { flushes.push_back(delay); }

  std::vector<int> pages = {-1};
  int active = 0;
  bool fail_next = false;
  std::vector<int> refreshed;
  std::vector<milliseconds> flushes;
  int find_bar = -1;
  int focused = -1;
  std::string find_result, clipboard, counts;
};

class SenderTabsTest : public ::testing::Test {
 protected:
  // Answers with the default text except for one key, so the counts read as their defaults while
  // the find result proves that it went through the lookup.
  std::string Lang(std::string_view key, std::string_view value) {
    return key == "NotFound" ? "nowhere" : std::string(value);
  }
  FakeView view;
  // Declared after the view because it keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  SenderTabs tabs{view, [this](std::string_view k, std::string_view v) { return Lang(k, v); }};
};

TEST_F(SenderTabsTest, OneTabPerOpenSenderAndNoRecordForAPageThatFailed) {
  EXPECT_EQ(tabs.GetTabIndex("10.0.0.2"), 0);
  EXPECT_EQ(tabs.GetTabIndex("10.0.0.3"), 1);
  EXPECT_EQ(tabs.GetTabIndex("10.0.0.2"), 0);
  EXPECT_EQ(tabs.GetTabIndex("10.0.0.2 "), 2);  // exact comparison
  // The exception passes through GetTabIndex and must leave no record behind. Otherwise there
  // would be four records, and the retry would find one without a page instead of adding page 3.
  view.fail_next = true;
  EXPECT_THROW(tabs.GetTabIndex("10.0.0.9"), std::runtime_error);
  EXPECT_EQ(tabs.Records().size(), 3u);
  EXPECT_EQ(tabs.GetTabIndex("10.0.0.9"), 3);  // the next message tries again
  EXPECT_THAT(view.pages, ElementsAre(-1, 0, 1, 2, 3));
}

// While the search page stands after the settings page, the senders' pages start one later, and
// neither leading page is a sender's.
TEST_F(SenderTabsTest, SenderPagesFollowTheLeadingPages) {
  tabs.GetTabIndex("a");
  // Inserted behind the back of SenderTabs, this moves record 0 from page 1 to page 2.
  // SetLeadingPages must follow, or page numbers and records would no longer agree.
  view.pages.insert(view.pages.begin() + 1, -2);  // the search page, opened after the first tab
  tabs.SetLeadingPages(2);
  tabs.GetTabIndex("b");
  EXPECT_EQ(-1, tabs.RecordOfPage(1));
  EXPECT_EQ(0, tabs.RecordOfPage(2));
  // Two leading pages plus one open record before it: 2 + 1 = 3.
  EXPECT_EQ(3, tabs.PageOfRecord(1));
  tabs.PageControlMouseUp(true, 1);  // the search page is not the sender tabs' to close
  EXPECT_THAT(view.pages, ElementsAre(-1, -2, 0, 1));
  // Page 2 holds record 0. Closing it activates the page to its left, which here is the search
  // page, number 1.
  view.active = 2;
  tabs.Run(TabCommand::kCloseTab);
  EXPECT_THAT(view.pages, ElementsAre(-1, -2, 1));
  EXPECT_EQ(1, view.active);
  // With the search page gone and record 0 closed, record 1 moves up to page 1.
  view.pages.erase(view.pages.begin() + 1);
  tabs.SetLeadingPages(1);
  EXPECT_EQ(1, tabs.RecordOfPage(1));
}

TEST_F(SenderTabsTest, MiddleClickClosesOnlySenderTabs) {
  for (const char* host : {"a", "b", "c"}) tabs.GetTabIndex(host);
  const struct Case {
    const char* name;
    bool middle;
    int page;
    int active_before;
    std::vector<int> pages_after;
    int active_after;
  } cases[] = {
      {"not the middle button", false, 2, 2, {-1, 0, 1, 2}, 2},
      {"the settings page", true, 0, 0, {-1, 0, 1, 2}, 0},
      {"no tab", true, -1, 0, {-1, 0, 1, 2}, 0},
      {"past the last", true, 4, 0, {-1, 0, 1, 2}, 0},
      {"the active one: left of it becomes active", true, 2, 2, {-1, 0, 2}, 1},
      {"an inactive one", true, 1, 2, {-1, 2}, 1},
      {"the first and active one", true, 1, 1, {-1}, 0},
  };
  // The cases share one set of tabs, so their order matters: each starts from the pages the
  // previous one left, and only the active page is set anew. Closing page 1 of {-1, 0, 2} while
  // page 2 is active ends with 1 active, which is still record 2's page.
  for (const Case& c : cases) {
    view.active = c.active_before;
    tabs.PageControlMouseUp(c.middle, c.page);
    EXPECT_EQ(view.pages, c.pages_after) << c.name;
    EXPECT_EQ(view.active, c.active_after) << c.name;
  }
  EXPECT_TRUE(tabs.Records()[1].Closed);
  // Three records exist, closed or not, so the new tab for the same host gets index 3 rather than
  // its old index 1.
  EXPECT_EQ(tabs.GetTabIndex("b"), 3);  // a closed record never matches again
}

TEST_F(SenderTabsTest, KeysAndTheirCommands) {
  const struct Case {
    Key key;
    bool ctrl, shift;
    KeyPlace place;
    std::optional<TabCommand> command;
  } cases[] = {
      {Key::kF, true, false, KeyPlace::kElsewhere, TabCommand::kFind},
      {Key::kF, false, false, KeyPlace::kSenderBox, std::nullopt},
      {Key::kF3, false, false, KeyPlace::kElsewhere, TabCommand::kFindNext},
      {Key::kF3, false, true, KeyPlace::kFindBox, TabCommand::kFindPrevious},
      {Key::kW, true, false, KeyPlace::kFindBox, TabCommand::kCloseTab},
      {Key::kEnter, false, false, KeyPlace::kFindBox, TabCommand::kFindNext},
      {Key::kEnter, false, true, KeyPlace::kFindBox, TabCommand::kFindPrevious},
      {Key::kEnter, false, false, KeyPlace::kElsewhere, std::nullopt},
      {Key::kEscape, false, false, KeyPlace::kFindBox, TabCommand::kHideFind},
      {Key::kA, true, false, KeyPlace::kSenderBox, TabCommand::kSelectAll},
      {Key::kA, true, false, KeyPlace::kElsewhere, std::nullopt},  // a text box's own
      {Key::kC, true, false, KeyPlace::kSenderBox, TabCommand::kCopy},
      {Key::kPageUp, false, false, KeyPlace::kSenderBox, TabCommand::kPageUp},
      {Key::kHome, true, false, KeyPlace::kSenderBox, TabCommand::kTop},
      {Key::kEnd, false, false, KeyPlace::kSenderBox, TabCommand::kBottom},
      {Key::kUp, false, false, KeyPlace::kFindBox, std::nullopt},
  };
  // The same key can mean different things by place: Enter is a command only in the find box, and
  // Ctrl+A only in a sender's box.
  for (const Case& c : cases) {
    EXPECT_EQ(CommandOfKey(c.key, c.ctrl, c.shift, c.place), c.command)
        << static_cast<int>(c.key) << " ctrl " << c.ctrl << " shift " << c.shift;
  }
}

TEST_F(SenderTabsTest, RefreshesAtMostOncePerIntervalAndCountsLess) {
  const ShowFunctionType ShowFunction = tabs.Hook();
  ShowFunction("10.0.0.1", "one");
  ASSERT_THAT(view.flushes, ElementsAre(milliseconds(0)));  // quiet: at once
  ShowFunction("10.0.0.1", "two");
  ShowFunction("10.0.0.2", "three");
  EXPECT_EQ(view.flushes.size(), 1u);  // one refresh is on its way
  auto now = SenderTabs::Clock::now();
  tabs.Flush(now);
  EXPECT_THAT(view.refreshed, ElementsAre(0, 1));
  EXPECT_EQ(view.counts, "Kept: 3  Senders: 2");
  ShowFunction("10.0.0.1", "four");
  EXPECT_EQ(view.flushes.size(), 2u);
  EXPECT_GT(view.flushes.back(), milliseconds(0));  // soon after a refresh: after a while
  // Twenty milliseconds after the last counts, 230 of their 250 remain. The fourth message is
  // therefore not counted on screen yet, and another flush is requested for exactly that
  // remainder.
  tabs.Flush(now + milliseconds(20));
  EXPECT_EQ(view.counts, "Kept: 3  Senders: 2");  // the counts wait for their own interval
  EXPECT_EQ(view.flushes.back(), SenderTabs::kCountsInterval - milliseconds(20));
  tabs.Flush(now + SenderTabs::kCountsInterval);
  EXPECT_EQ(view.counts, "Kept: 4  Senders: 2");
  EXPECT_FALSE(tabs.HasPendingRefresh());
}

TEST_F(SenderTabsTest, TheForwardStateFollowsTheCountsAndRefreshesThemWithoutAMessage) {
  auto now = SenderTabs::Clock::now();
  tabs.SetForwardState("connecting");
  ASSERT_EQ(view.flushes.size(), 1u);
  tabs.Flush(now + SenderTabs::kCountsInterval);
  EXPECT_EQ(view.counts, "Kept: 0  Senders: 0  Forward: connecting");
  tabs.SetForwardState("connecting");  // no change: no refresh
  EXPECT_FALSE(tabs.HasPendingRefresh());
  // The next flush comes at twice the interval, a full interval after the previous one, so the
  // changed state is due for display.
  tabs.SetForwardState("queue draining");
  tabs.Flush(now + 2 * SenderTabs::kCountsInterval);
  EXPECT_EQ(view.counts, "Kept: 0  Senders: 0  Forward: queue draining");
}

TEST_F(SenderTabsTest, BoundFindClearCopyAndCloseOnTheActiveTab) {
  // Set before the first message because a bound applies only to tabs opened afterwards.
  tabs.SetTabLines(3);
  for (const char* text : {"a one", "b two", "c one"}) tabs.ShowInTab("h", text);
  // The length is given because a string built from the bare literal would end at the NUL.
  tabs.ShowInTab("h", std::string("d\0one", 5));
  // A reference into the vector of records. It stays valid only because no further tab is opened
  // below; a new record could move the vector's storage.
  const TTabContentItem& item = tabs.Records()[0];
  EXPECT_EQ(item.Lines.First(), 1);
  EXPECT_EQ(item.Lines.Line(3), "d one");  // a NUL shows as a blank
  tabs.Run(TabCommand::kFind);  // on the settings page: nothing
  EXPECT_EQ(view.find_bar, -1);
  view.active = 1;
  tabs.Run(TabCommand::kFindNext);  // no term yet: the find bar
  EXPECT_EQ(view.find_bar, 0);
  tabs.FindTermChanged(0, "one");
  EXPECT_EQ(item.View.Match(item.Lines), (FindMatch{3, 2, 3}));
  EXPECT_TRUE(tabs.KeyDown(Key::kF3, false, false, KeyPlace::kFindBox));
  EXPECT_EQ(item.View.Match(item.Lines).line, 2);
  tabs.FindTermChanged(0, "zero");
  EXPECT_EQ(view.find_result, "nowhere");
  tabs.Run(TabCommand::kHideFind);
  EXPECT_EQ(view.focused, 0);
  tabs.Run(TabCommand::kSelectAll);
  tabs.Run(TabCommand::kCopy);
  // Each copied line is followed by the line end, the last one included.
  EXPECT_EQ(view.clipboard, "b two\nc one\nd one\n");
  EXPECT_THAT(tabs.ContextMenu(0),
              ElementsAre(::testing::Field(&MenuEntry::enabled, true), ::testing::_, ::testing::_,
                          ::testing::_, ::testing::_));
  tabs.Run(TabCommand::kClear);
  EXPECT_TRUE(item.Lines.empty());
  EXPECT_FALSE(tabs.ContextMenu(0)[0].enabled);  // nothing to copy
  // The record outlives its page, so only the page list shrinks, back to the settings page.
  tabs.Run(TabCommand::kCloseTab);
  EXPECT_THAT(view.pages, ElementsAre(-1));
  EXPECT_EQ(view.active, 0);
}

}  // namespace
}  // namespace taldrum
