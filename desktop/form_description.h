// The main window as designed, without any toolkit: its controls with their names, kinds,
// captions, places, anchors and tab order, and the rules that place them when the window is
// resized. Each view builds its widgets from this table and places them with these rules.
#ifndef TALDRUM_DESKTOP_FORM_DESCRIPTION_H_
#define TALDRUM_DESKTOP_FORM_DESCRIPTION_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace taldrum {

constexpr std::string_view kFormTitle = "Taldrum Application";
constexpr std::string_view kFormFont = "Tahoma";
constexpr int kFormFontPixels = 11;
/// The client area at start, and the smallest outer size of the window.
constexpr int kFormClientWidth = 552;
constexpr int kFormClientHeight = 323;
constexpr int kFormMinWidth = 560;
constexpr int kFormMinHeight = 350;
/// Panel 0 of the status bar before the first sizing; panel 1 reaches to the bar's end.
constexpr int kStatusPanel0DesignWidth = 200;
/// Rows of the language box's list.
constexpr int kComboItemHeight = 13;

enum class ControlKind {
  kPageControl,  // tab control
  kTabSheet,     // a page of the tab control, placed by it
  kLabel,        // sizes itself to its text
  kEdit,         // single-line text box
  kComboBox,     // drop-down list with an editable text field
  kMemo,         // multi-line text box: vertical scroll bar, wrapping, Enter starts a new line
  kButton,       // push button
  kStatusBar,
  kSenderBox,    // a sender's read-only box of lines
  // The search page's (desktop/search_page.h), made only while it is open.
  kDropDownList,  // drop-down list without a text field
  kCheckBox,
  kProgressBar,
  kListView,      // rows of columns: the search's results
};

/// Edges whose distance to the parent's edge a control keeps when the parent is resized.
enum Anchor : unsigned { kAnchorLeft = 1, kAnchorTop = 2, kAnchorRight = 4, kAnchorBottom = 8 };

/// A control's place, in its parent's client coordinates.
struct Bounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int right() const { return left + width; }
  int bottom() const { return top + height; }
  bool operator==(const Bounds&) const = default;
};

struct ControlDescription {
  std::string_view name;
  ControlKind kind;
  std::string_view parent;  // "" for the window itself
  Bounds bounds;            // with the parent at its design size
  unsigned anchors;
  std::string_view caption;  // the built-in text; "" for none
  int tab_order;             // place among the tab stops of the window; -1 for none
};

/// The window's own controls, parents before their children and each parent's in tab order.
const std::vector<ControlDescription>& MainFormControls();

/// The window's own controls as X(kind, name), in the order of MainFormControls(), for the views'
/// named fields: a view declares one field per entry, of its widget type for the kind, and sets
/// it from the controls it made. form_description_test holds it to the table.
#define TALDRUM_MAIN_FORM_CONTROLS(X)                                                          \
  X(kPageControl, PageControl1) X(kStatusBar, StatusBar1) X(kTabSheet, TabSheet_Settings)      \
  X(kLabel, Label_Port) X(kLabel, Label_Buffer) X(kLabel, Label_FileNameFormat)                \
  X(kLabel, Label_Lang) X(kLabel, Label_OnlySubstrings) X(kLabel, Label_IgnoreSubstrings)      \
  X(kLabel, Label_FileNameNow) X(kEdit, Edit_Buffer) X(kEdit, Edit_FileNameFormat)             \
  X(kEdit, Edit_Port) X(kComboBox, ComboBox_Lang) X(kMemo, Memo_OnlySubstrings)                \
  X(kMemo, Memo_IgnoreSubstrings) X(kButton, Button_SaveSettings)
/// The control of that name; throws std::out_of_range for an unknown name.
const ControlDescription& FormControl(std::string_view name);
/// The names of the window's tab stops, in tab order.
std::vector<std::string_view> FormTabOrder();

/// The client size of a control's parent at design time.
Bounds DesignParentBounds(std::string_view parent);

/// Where `control` goes in a parent whose client area is `width` x `height`: anchored edges keep
/// their design distance to the parent's edges; a control anchored to neither of two opposite
/// edges keeps its design place on that axis. Sizes never go below 0.
Bounds PlaceControl(const ControlDescription& control, int parent_width, int parent_height);

/// A page's resize, once for every view: calls `place` with each of `controls` whose parent is
/// `page` and where it goes in a page of `width` x `height` (as PlaceControl() would, from the
/// page's design size in `controls`), in the list's order. How a control takes its place (whether
/// it keeps a size of its own) is the view's. Throws std::out_of_range when `page` is not listed.
void LayOutPage(const std::vector<ControlDescription>& controls, std::string_view page, int width,
                int height,
                const std::function<void(const ControlDescription&, const Bounds&)>& place);

/// A sender's page: its box fills the page inside a border of 5 pixels; while the find bar is
/// shown, the bar (a text box and a result label) takes the bottom of the page below the box.
struct SenderPageLayout {
  Bounds box;
  Bounds find;         // the find text box; empty while the bar is hidden
  Bounds find_result;  // left and top of the result label, which sizes itself
};
SenderPageLayout PlaceSenderPage(int page_width, int page_height, bool find_visible);

/// Names of the components made for sender record `index`.
std::string SenderPageName(int index);    // "_TabSheet" + index
std::string SenderBoxName(int index);     // "_Memo" + index
std::string FindBoxName(int index);       // "_Find" + index
std::string FindResultName(int index);    // "_FindResult" + index

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_FORM_DESCRIPTION_H_
