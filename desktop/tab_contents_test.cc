#include "desktop/tab_contents.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace taldrum {
namespace {

struct Page {
  int id;
};
struct Box {};

class TabContentsTest : public ::testing::Test {
 protected:
  int Get(const std::string& host) {
    return GetTabIndex(contents, host, [this](int index, const std::string&) {
      pages.push_back(std::make_unique<Page>(Page{index}));
      boxes.push_back(std::make_unique<Box>());
      TTabContentItem<Page, Box> item;
      item.TabSheet = pages.back().get();
      item.Memo = boxes.back().get();
      return item;
    });
  }
  TTabContents<Page, Box> contents;
  std::vector<std::unique_ptr<Page>> pages;
  std::vector<std::unique_ptr<Box>> boxes;
};

TEST_F(TabContentsTest, OneRecordPerOpenSenderInOrderOfFirstMessage) {
  EXPECT_EQ(Get("10.0.0.2"), 0);
  EXPECT_EQ(Get("10.0.0.3"), 1);
  EXPECT_EQ(Get("10.0.0.2"), 0);
  EXPECT_EQ(Get("10.0.0.3"), 1);
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[1].Host, "10.0.0.3");
  EXPECT_EQ(contents[1].TabSheet->id, 1);
  EXPECT_FALSE(contents[1].Closed);
}

TEST_F(TabContentsTest, HostsCompareExactly) {
  EXPECT_EQ(Get("host"), 0);
  EXPECT_EQ(Get("HOST"), 1);
  EXPECT_EQ(Get("host "), 2);
}

TEST_F(TabContentsTest, ClosedRecordNeverMatchesAgain) {
  Get("10.0.0.2");
  contents[0].Closed = true;
  EXPECT_EQ(Get("10.0.0.2"), 1);
  EXPECT_EQ(Get("10.0.0.2"), 1);
  EXPECT_EQ(contents[1].TabSheet->id, 1);
}

TEST_F(TabContentsTest, FailedTabLeavesNoRecord) {
  EXPECT_THROW(GetTabIndex(contents, "10.0.0.2",
                           [](int, const std::string&) -> TTabContentItem<Page, Box> {
                             throw std::runtime_error("no page");
                           }),
               std::runtime_error);
  EXPECT_TRUE(contents.empty());
  EXPECT_EQ(Get("10.0.0.2"), 0);
  EXPECT_NE(contents[0].Memo, nullptr);
}

TEST_F(TabContentsTest, MiddleClickAction) {
  Get("a");                   // page 1
  Get("b");                   // page 2
  Get("c");                   // page 3
  contents[1].Closed = true;  // "b" was closed: pages are settings, a, c
  Get("b");                   // record 3 on page 3
  const Page* a = contents[0].TabSheet;
  const Page* c = contents[2].TabSheet;
  const Page* b2 = contents[3].TabSheet;
  struct Case {
    int k, active;
    const Page* page;
    int record, new_active;
  } cases[] = {
      {-1, 0, nullptr, -1, -1},              // the empty strip beside the tabs
      {0, 0, nullptr, -1, -1},               // the settings tab
      {4, 0, nullptr, -1, -1},               // past the last page
      {1, 1, a, 0, 0},                       // the active first sender tab: settings becomes active
      {2, 2, c, 2, 1},                       // an active tab: the one to its left becomes active
      {3, 1, b2, 3, -1},                     // an inactive tab: the active one stays
      {1, 0, contents[1].TabSheet, -1, -1},  // a page that only a closed record names
  };
  for (const Case& t : cases) {
    const TabCloseAction action = MiddleClickAction(contents, t.k, 4, t.active, t.page);
    EXPECT_EQ(action.record, t.record) << t.k;
    EXPECT_EQ(action.new_active_page, t.new_active) << t.k;
  }
}

}  // namespace
}  // namespace taldrum
