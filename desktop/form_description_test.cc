/*
 * Checks that control tables turn into the right bounds: each control has a design position and
 * anchors, and the placing functions derive its bounds from the parent's size. Single controls
 * come first, then the tab order, the match between list macro and table, whole pages laid out
 * through a callback, and the sender page with its find bar. The expected numbers keep the
 * design's margins.
 */
#include "desktop/form_description.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/search_page.h"

namespace taldrum {
namespace {

// A control anchored on opposite sides keeps both margins and stretches. PageControl1 in 552 x 323
// leaves 5 at the right and 323 - 5 - 294 = 24 below, so 800 x 600 gives 800 - 5 - 5 = 790 by 600
// - 5 - 24 = 571.
TEST(FormDescriptionTest, ControlsPlacedByTheirAnchors) {
  const struct Case {
    const char* name;
    int parent_width;
    int parent_height;
    Bounds placed;
  } cases[] = {
      {"PageControl1", 552, 323, {5, 5, 542, 294}},
      {"PageControl1", 800, 600, {5, 5, 790, 571}},
      {"StatusBar1", 800, 600, {0, 581, 800, 19}},
      {"Edit_Port", 800, 600, {16, 32, 121, 21}},  // left and top only: stays
      {"Memo_OnlySubstrings", 534, 266, {16, 78, 248, 143}},
      {"Memo_OnlySubstrings", 700, 400, {16, 78, 248, 400 - 45 - 78}},
      {"Button_SaveSettings", 700, 400, {16, 400 - 14 - 25, 75, 25}},
      {"Memo_IgnoreSubstrings", 534, 100, {270, 78, 248, 0}},  // never below 0
      {"Label_FileNameNow", 534, 400, {270, 400 - 20 - 13, 0, 13}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceControl(FormControl(c.name), c.parent_width, c.parent_height), c.placed)
        << c.name << " in " << c.parent_width << " x " << c.parent_height;
  }
}

TEST(FormDescriptionTest, TabOrderPutsThePortBoxThird) {
  // Labels take no part, and the page control comes before the controls inside it; Edit_Port is
  // the third of those.
  const std::vector<std::string_view> expected = {
      "PageControl1",        "Edit_Buffer",           "Edit_FileNameFormat", "Edit_Port",
      "ComboBox_Lang",       "Memo_OnlySubstrings",   "Memo_IgnoreSubstrings",
      "Button_SaveSettings"};
  EXPECT_EQ(FormTabOrder(), expected);
  // An unknown name throws, so a misspelt one in a test case cannot pass unnoticed.
  EXPECT_THROW(FormControl("Edit_Nothing"), std::out_of_range);
}

TEST(FormDescriptionTest, TheViewsFieldListIsTheTable) {
  std::vector<std::pair<ControlKind, std::string_view>> fields;
// Turns each entry of the list macro into one emplace_back, #name giving the text, so the
// comparison covers kinds, names and order.
#define TALDRUM_FIELD(kind, name) fields.emplace_back(ControlKind::kind, #name);
  TALDRUM_MAIN_FORM_CONTROLS(TALDRUM_FIELD)
#undef TALDRUM_FIELD
  std::vector<std::pair<ControlKind, std::string_view>> table;
  for (const ControlDescription& d : MainFormControls()) table.emplace_back(d.kind, d.name);
  EXPECT_EQ(fields, table);
}

// Each page's resize visits its own controls, the page itself and its neighbours' never, and
// places those anchored to the far edges by the page's size, not the window's.
TEST(FormDescriptionTest, APageLayoutVisitsItsOwnControlsInOrder) {
  const struct Case {
    const char* page;
    const std::vector<ControlDescription>& controls;
    std::vector<std::string_view> visited;
    const char* stretched;  // anchored on all sides
    Bounds placed;          // in a page of 700 x 400
  } cases[] = {
      {"TabSheet_Settings",
       MainFormControls(),
       {"Label_Port", "Label_Buffer", "Label_FileNameFormat", "Label_Lang", "Label_OnlySubstrings",
        "Label_IgnoreSubstrings", "Label_FileNameNow", "Edit_Buffer", "Edit_FileNameFormat",
        "Edit_Port", "ComboBox_Lang", "Memo_OnlySubstrings", "Memo_IgnoreSubstrings",
        "Button_SaveSettings"},
       "Memo_OnlySubstrings",
       {16, 78, 248, 400 - 45 - 78}},
      {"TabSheet_Search",
       SearchPageControls(),
       {"Label_SearchSender", "Label_SearchFrom", "Label_SearchTo", "Label_SearchRange",
        "Label_SearchText", "Label_SearchNote", "ComboBox_SearchSender", "Edit_SearchFrom",
        "Edit_SearchTo", "Edit_SearchText", "CheckBox_SearchCase", "Button_Search",
        "ProgressBar_Search", "ListView_SearchResults"},
       "ListView_SearchResults",
       {16, 138, 502 + 700 - 534, 106 + 400 - 266}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> visited;
    std::map<std::string_view, Bounds> placed;
    LayOutPage(c.controls, c.page, 700, 400, [&](const ControlDescription& d, const Bounds& b) {
      visited.push_back(d.name);
      placed[d.name] = b;
    });
    EXPECT_EQ(visited, c.visited) << c.page;
    // A control that was not visited yields default bounds here, which fail the comparison. The
    // list view grows as the page does from 534 x 266: 502 + 166 = 668 wide, 106 + 134 = 240 high.
    EXPECT_EQ(placed[c.stretched], c.placed) << c.page;
  }
  // A page must be in the list that holds its controls, for its design size.
  EXPECT_THROW(LayOutPage(MainFormControls(), "TabSheet_Search", 700, 400,
                          [](const ControlDescription&, const Bounds&) {}),
               std::out_of_range);
}

// The bar sits 5 above the bottom edge, at 266 - 5 - 21 = 240, and the box ends 5 above the bar:
// 240 - 5 - 5 = 230 high instead of 256.
TEST(FormDescriptionTest, SenderPageBoxGivesWayToTheFindBar) {
  const SenderPageLayout hidden = PlaceSenderPage(534, 266, false);
  EXPECT_EQ(hidden.box, (Bounds{5, 5, 524, 256}));
  EXPECT_EQ(hidden.find, Bounds{});
  const SenderPageLayout shown = PlaceSenderPage(534, 266, true);
  EXPECT_EQ(shown.find, (Bounds{5, 240, 200, 21}));
  EXPECT_EQ(shown.box, (Bounds{5, 5, 524, 230}));
  EXPECT_EQ(shown.find_result.left, 211);
  // 4 - 5 - 5 would be -6: sizes stop at 0 while the position stays.
  EXPECT_EQ(PlaceSenderPage(4, 4, false).box, (Bounds{5, 5, 0, 0}));
  EXPECT_EQ(SenderPageName(3), "_TabSheet3");
  EXPECT_EQ(SenderBoxName(3), "_Memo3");
}

}  // namespace
}  // namespace taldrum
