/*
 * Holds the main window's design as one table and works out where controls go when their parent
 * has another size. PlaceControl() looks up the parent's design size in that table, LayOutPage()
 * in the list it is given, and both leave the arithmetic to PlaceIn(). Sender pages are not in the
 * table, so PlaceSenderPage() computes their parts from the page size alone.
 */
#include "desktop/form_description.h"

#include <algorithm>
#include <stdexcept>

namespace taldrum {

namespace {

constexpr std::string_view kForm = "";
constexpr std::string_view kSettings = "TabSheet_Settings";
constexpr unsigned kLeftTop = kAnchorLeft | kAnchorTop;
constexpr unsigned kAll = kAnchorLeft | kAnchorTop | kAnchorRight | kAnchorBottom;

// The border inside a sender's page, and the find bar's row.
constexpr int kPageBorder = 5;
constexpr int kFindWidth = 200;
constexpr int kFindHeight = 21;
constexpr int kFindGap = 6;

}  // namespace

// The table is built on the first call and stays until the program ends, so references, pointers
// and names taken from it remain valid. Its order must match TALDRUM_MAIN_FORM_CONTROLS, and a
// parent must come before its children.
const std::vector<ControlDescription>& MainFormControls() {
  // The tab control fills the client area above the status bar with a margin of 5 pixels. On
  // the settings page the port box, although leftmost, comes third in the tab order; the two
  // substring boxes keep their bottom edge 45 pixels above the page's, the button 14 pixels.
  static const std::vector<ControlDescription> controls = {
      {"PageControl1", ControlKind::kPageControl, kForm, {5, 5, 542, 294}, kAll, "", 0},
      {"StatusBar1", ControlKind::kStatusBar, kForm, {0, 304, 552, 19},
       kAnchorLeft | kAnchorRight | kAnchorBottom, "", -1},
      {"TabSheet_Settings", ControlKind::kTabSheet, "PageControl1", {0, 0, 534, 266}, kAll,
       "Settings", -1},
      {"Label_Port", ControlKind::kLabel, kSettings, {16, 13, 82, 13}, kLeftTop,
       "Listen port (UDP)", -1},
      {"Label_Buffer", ControlKind::kLabel, kSettings, {143, 13, 68, 13}, kLeftTop,
       "Buffer (bytes)", -1},
      {"Label_FileNameFormat", ControlKind::kLabel, kSettings, {270, 13, 80, 13}, kLeftTop,
       "File name format", -1},
      {"Label_Lang", ControlKind::kLabel, kSettings, {397, 13, 47, 13}, kLeftTop, "Language", -1},
      {"Label_OnlySubstrings", ControlKind::kLabel, kSettings, {16, 59, 166, 13}, kLeftTop,
       "Process only with substrings below", -1},
      {"Label_IgnoreSubstrings", ControlKind::kLabel, kSettings, {270, 59, 188, 13}, kLeftTop,
       "Ignore messages with substrings below", -1},
      // The file name the typed pattern gives now, in the pattern's column beside the button.
      {"Label_FileNameNow", ControlKind::kLabel, kSettings, {270, 233, 0, 13},
       kAnchorLeft | kAnchorBottom, "", -1},
      {"Edit_Buffer", ControlKind::kEdit, kSettings, {143, 32, 121, 21}, kLeftTop, "", 1},
      {"Edit_FileNameFormat", ControlKind::kEdit, kSettings, {270, 32, 121, 21}, kLeftTop, "",
       2},
      {"Edit_Port", ControlKind::kEdit, kSettings, {16, 32, 121, 21}, kLeftTop, "", 3},
      {"ComboBox_Lang", ControlKind::kComboBox, kSettings, {397, 32, 121, 21}, kLeftTop, "", 4},
      {"Memo_OnlySubstrings", ControlKind::kMemo, kSettings, {16, 78, 248, 143},
       kLeftTop | kAnchorBottom, "", 5},
      {"Memo_IgnoreSubstrings", ControlKind::kMemo, kSettings, {270, 78, 248, 143},
       kLeftTop | kAnchorBottom, "", 6},
      {"Button_SaveSettings", ControlKind::kButton, kSettings, {16, 227, 75, 25},
       kAnchorLeft | kAnchorBottom, "Save", 7},
  };
  return controls;
}

const ControlDescription& FormControl(std::string_view name) {
  for (const ControlDescription& control : MainFormControls()) {
    if (control.name == name) return control;
  }
  throw std::out_of_range("no control " + std::string(name));
}

// Sorts pointers, since the table itself is const and its order has another meaning. Controls with
// tab order -1 are left out, so the result starts PageControl1, Edit_Buffer, Edit_FileNameFormat,
// Edit_Port.
std::vector<std::string_view> FormTabOrder() {
  std::vector<const ControlDescription*> stops;
  for (const ControlDescription& control : MainFormControls()) {
    if (control.tab_order >= 0) stops.push_back(&control);
  }
  std::sort(stops.begin(), stops.end(),
            [](const auto* a, const auto* b) { return a->tab_order < b->tab_order; });
  std::vector<std::string_view> names;
  for (const ControlDescription* control : stops) names.push_back(control->name);
  return names;
}

// Callers use only the width and height: for a page, left and top are its place in its own parent
// and play no part in placing its children.
Bounds DesignParentBounds(std::string_view parent) {
  if (parent.empty()) return {0, 0, kFormClientWidth, kFormClientHeight};
  return FormControl(parent).bounds;
}

namespace {

Bounds PlaceIn(const ControlDescription& control, const Bounds& design, int parent_width,
               int parent_height) {
  const Bounds& b = control.bounds;
  Bounds placed = b;
  // One axis: the near edge, the far edge, and the size between them.
  auto axis = [](int start, int size, int design_parent, int parent, bool near, bool far,
                 int& new_start, int& new_size) {
    // The gap to the far edge in the design. For Memo_OnlySubstrings on the vertical axis it is
    // 266 - 78 - 143 = 45.
    const int far_distance = design_parent - start - size;
    if (near && far) {
      new_start = start;
      // Held at both edges, the control stretches: in a page 366 high the memo becomes 366 - 45 -
      // 78 = 243 high. In a page 100 high the sum is -23, so the size stops at 0.
      new_size = std::max(0, parent - far_distance - start);
    } else if (far) {
      // Held at the far edge only, the control moves and keeps its size. Button_SaveSettings has a
      // gap of 266 - 227 - 25 = 14, so in a page 366 high its top is 366 - 14 - 25 = 327.
      new_start = parent - far_distance - size;
      new_size = size;
    } else {
      // Covers the near edge alone and no anchor at all: both keep the design place.
      new_start = start;
      new_size = size;
    }
  };
  axis(b.left, b.width, design.width, parent_width, control.anchors & kAnchorLeft,
       control.anchors & kAnchorRight, placed.left, placed.width);
  axis(b.top, b.height, design.height, parent_height, control.anchors & kAnchorTop,
       control.anchors & kAnchorBottom, placed.top, placed.height);
  return placed;
}

}  // namespace

Bounds PlaceControl(const ControlDescription& control, int parent_width, int parent_height) {
  return PlaceIn(control, DesignParentBounds(control.parent), parent_width, parent_height);
}

void LayOutPage(const std::vector<ControlDescription>& controls, std::string_view page, int width,
                int height,
                const std::function<void(const ControlDescription&, const Bounds&)>& place) {
  // The page's design size comes from its own list: the search page is not among the window's
  // controls, which PlaceControl() knows.
  const auto own = std::find_if(controls.begin(), controls.end(),
                                [page](const ControlDescription& c) { return c.name == page; });
  if (own == controls.end()) throw std::out_of_range("no control " + std::string(page));
  for (const ControlDescription& control : controls) {
    // Only direct children are placed; the page's own entry and controls of other parents are
    // passed over.
    if (control.parent == page) place(control, PlaceIn(control, own->bounds, width, height));
  }
}

// For a page of 534 x 266 without the find bar, the box is 524 wide and 266 - 5 - 5 = 256 high.
// With the bar, the find row starts at 266 - 5 - 21 = 240, the box ends 5 pixels above it at 235,
// and its height is 230.
SenderPageLayout PlaceSenderPage(int page_width, int page_height, bool find_visible) {
  SenderPageLayout layout;
  const int inner_width = std::max(0, page_width - 2 * kPageBorder);
  int box_bottom = page_height - kPageBorder;
  if (find_visible) {
    const int find_top = page_height - kPageBorder - kFindHeight;
    // The find box shrinks with a page too narrow for its 200 pixels, down to 0.
    layout.find = {kPageBorder, find_top, std::min(kFindWidth, inner_width), kFindHeight};
    // The label starts at 5 + 200 + 6 = 211 whatever width the find box got. Four pixels down
    // centres its 13 pixels in the row of 21.
    layout.find_result = {kPageBorder + kFindWidth + kFindGap, find_top + 4, 0, 13};
    box_bottom = find_top - kPageBorder;
  }
  layout.box = {kPageBorder, kPageBorder, inner_width, std::max(0, box_bottom - kPageBorder)};
  return layout;
}

std::string SenderPageName(int index) { return "_TabSheet" + std::to_string(index); }
std::string SenderBoxName(int index) { return "_Memo" + std::to_string(index); }
std::string FindBoxName(int index) { return "_Find" + std::to_string(index); }
std::string FindResultName(int index) { return "_FindResult" + std::to_string(index); }

}  // namespace taldrum
