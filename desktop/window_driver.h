// One toolkit's real window, driven as a user would, for the window tests that both toolkits
// share (window_conformance_test.cc) and for the window's benchmark. Each toolkit supplies one
// (desktop/qt/window_driver-qt.cc, desktop/win32/window_driver-win32.cc).
#ifndef TALDRUM_DESKTOP_WINDOW_DRIVER_H_
#define TALDRUM_DESKTOP_WINDOW_DRIVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/taldrum_main.h"
#include "desktop/form_description.h"
#include "desktop/form_logic.h"
#include "desktop/sender_tabs.h"
#include "desktop/test_image.h"

namespace taldrum {
class TForm1;  // each toolkit's main window
}  // namespace taldrum

namespace taldrum::testing {

/// A modal box that was shown, as read just before it was closed.
struct ShownBox {
  std::string icon;  // "error", "information" or "other"
  std::string title;
  std::string text;
  bool operator==(const ShownBox&) const = default;
};
inline void PrintTo(const ShownBox& box, std::ostream* out) {
  *out << "{" << box.icon << ", \"" << box.title << "\", \"" << box.text << "\"}";
}

/// The real window of one toolkit, in this process. Texts are the window's bytes (the locale's
/// character set on Linux, the ANSI code page on Windows). Main thread only.
class WindowDriver {
 public:
  virtual ~WindowDriver() = default;

  /// "linux" or "windows", for file names.
  virtual std::string Platform() = 0;

  /// The window, and with `receiver` the receiver module, over `directory` (the executable's, as
  /// far as they know), made in the order of the program's start and shown.
  virtual void Open(const std::string& directory, bool receiver) = 0;
  /// The program's exit: the receiver, then the window, then the tab records. Open may follow.
  virtual void Close() = 0;
  /// The exit's first half: the receiver goes, the window stays.
  virtual void StopReceiver() = 0;
  /// The receiver opened with the window; null without one.
  virtual TDataModule_Main* Receiver() = 0;
  virtual const MainFormLogic& Logic() = 0;
  virtual SenderTabs& Tabs() = 0;

  /// Runs the window's loop until `done` holds; false when `timeout` passed first.
  virtual bool PumpUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) = 0;
  void Pump() { PumpUntil([] { return true; }); }
  /// Runs the loop until the sender boxes show what came; false after 30 seconds.
  bool Settle() {
    return PumpUntil([this] { return !Tabs().HasPendingRefresh(); });
  }

  // What the window shows.
  virtual std::string Title() = 0;
  /// The text of a control by its component name: a label's, button's or page's caption, a text
  /// box's text (lines joined by "\n"), the language box's text field.
  virtual std::string Text(std::string_view name) = 0;
  /// The text of status panel 1 (panel 0 is drawn: see MainFormLogic::StatusText), and the
  /// width of panel 0.
  virtual std::string CountsPanelText() = 0;
  virtual int StatusPanel0Width() = 0;
  /// Status panel `index`'s rectangle inside its bevel, in the bar's client coordinates, as the
  /// bar last painted it.
  virtual TRect StatusPanelRect(int index) = 0;
  /// The width of `text` in the status bar's font.
  virtual int StatusTextWidth(const std::string& text) = 0;
  /// `text` alone in the status bar's font and text colour, as the status panel draws it (opaque,
  /// its top left corner at `x`, `y`), on `width` x `height` pixels of `background`.
  virtual Image StatusTextSample(const std::string& text, int x, int y, int width, int height,
                                 Rgb background) = 0;
  /// The rows a multi-line text box shows its text in, wrapped lines counted as they show.
  virtual int ShownRows(std::string_view name) = 0;
  /// A control's place in its parent's client area.
  virtual Bounds Place(std::string_view name) = 0;
  /// The window's client area.
  virtual Bounds ClientArea() = 0;
  virtual std::vector<std::string> LanguageChoices() = 0;
  virtual bool LanguageChosen() = 0;
  virtual std::vector<std::string> TabCaptions() = 0;
  virtual int ActivePage() = 0;
  /// The component name of page `page`.
  virtual std::string PageName(int page) = 0;
  /// The component name of the control that has the keyboard focus; "" for none.
  virtual std::string Focused() = 0;
  /// Whether the named control is visible on screen now.
  virtual bool Visible(std::string_view name) = 0;
  /// The boxes shown since Open, each closed as soon as it was read.
  virtual std::vector<ShownBox> Boxes() = 0;
  /// Runs `action` on a thread of its own once the next box is open; the box is closed when it
  /// has returned, so the window's loop is the box's the whole time.
  virtual void WhileTheNextBoxIsOpen(std::function<void()> action) = 0;
  /// The sender box of record `index`: the lines shown whole in it now, oldest first.
  virtual std::vector<int64_t> LinesInView(int index) = 0;
  /// The window as the screen shows it, frame included where the toolkit draws one.
  virtual Image Grab() = 0;
  /// Part of a control as the screen shows it.
  virtual Image GrabControl(std::string_view name) = 0;
  virtual std::string Clipboard() = 0;
  /// The rows of a list or a drop-down list: a drop-down list's choices, a list's rows with their
  /// columns joined by " | ".
  virtual std::vector<std::string> Rows(std::string_view name) = 0;
  /// A progress bar's value, 0 to 100.
  virtual int Progress(std::string_view name) = 0;
  /// The window that shows a file from the search's results: the text it has selected; "" while
  /// none is shown.
  virtual std::string ViewerSelection() = 0;

  // What a user does.
  /// Resizes the window so its client area is `width` x `height`, as far as it lets itself.
  virtual void ResizeClient(int width, int height) = 0;
  virtual void ClickTab(int page) = 0;
  virtual void MiddleClickTab(int page) = 0;
  /// A middle click on the tab strip right of the last tab, and a right click on tab `page`.
  virtual void MiddleClickBesideTabs() = 0;
  virtual void RightClickTab(int page) = 0;
  virtual void ClickButton(std::string_view name) = 0;
  /// Puts the focus in the named control, as a click would.
  virtual void Focus(std::string_view name) = 0;
  /// Presses and releases keys in the focused control: `key` with the modifiers; text keys by
  /// Type. Tab moves the focus as the toolkit does.
  virtual void Press(Key key, bool ctrl = false, bool shift = false) = 0;
  virtual void PressTab(bool shift = false) = 0;
  /// Types `text` (printable ASCII) into the focused control, key by key.
  virtual void Type(std::string_view text) = 0;
  /// Replaces the whole text of a text box, as a paste would.
  virtual void SetText(std::string_view name, const std::string& text) = 0;
  /// Chooses row `row` of a drop-down list, as the mouse would.
  virtual void ChooseRow(std::string_view name, int row) = 0;
  /// Double-clicks row `row` of a list.
  virtual void DoubleClickRow(std::string_view name, int row) = 0;
  /// Turns the mouse wheel over record `index`'s box: positive toward older lines.
  virtual void Wheel(int index, int notches) = 0;
  /// Clicks the middle of line `line` in record `index`'s box (which shows it).
  virtual void ClickLine(int index, int64_t line, bool shift = false) = 0;
  /// The entries of record `index`'s box's context menu as it opens, and one chosen from it.
  virtual std::vector<std::string> ContextMenu(int index) = 0;
  virtual void ChooseFromContextMenu(int index, int entry) = 0;
};

/// The toolkit's driver.
std::unique_ptr<WindowDriver> MakeWindowDriver();
/// The toolkit's main window that a driver of MakeWindowDriver() opened, for the toolkit's own
/// tests; while it is open.
TForm1& FormOf(WindowDriver& driver);

}  // namespace taldrum::testing

#endif  // TALDRUM_DESKTOP_WINDOW_DRIVER_H_
