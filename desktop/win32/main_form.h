// The desktop application's main window on Win32: builds its controls from
// desktop/form_description.h and implements the views of desktop/form_logic.h and
// desktop/sender_tabs.h, which hold everything else. Texts are the system's 8-bit bytes in the
// ANSI code page: every call is an "A" function, nothing is converted.
#ifndef TALDRUM_DESKTOP_WIN32_MAIN_FORM_H_
#define TALDRUM_DESKTOP_WIN32_MAIN_FORM_H_

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/form_description.h"
#include "desktop/form_logic.h"
#include "desktop/sender_tabs.h"

namespace taldrum {

class TForm1;
/// The one main window while it exists; null before and after.
extern TForm1* Form1;

/// Shows the platform's error box for a failure that escaped a handler.
void ShowExceptionBox(const std::string& message);

/// Dispatches one message of the main thread the way the application's loop does: the window's
/// keys (Tab among its controls, the live view's keys) first, then the dialog keys of its controls.
void DispatchThreadMessage(MSG& message);

/// Registers the common controls the window uses; call once before the first TForm1.
void InitControls();

/// Frees a GDI object when it goes.
struct GdiObjectDeleter {
  void operator()(HGDIOBJ object) const { ::DeleteObject(object); }
};
using FontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiObjectDeleter>;

/// A sender's box: a window of its own that paints the lines of its record as SenderTabs keeps
/// them, so that appending costs nothing and painting only the lines in view.
class SenderBox {
 public:
  SenderBox(SenderTabs& tabs, int index, HWND parent, HFONT font);
  ~SenderBox();
  SenderBox(const SenderBox&) = delete;
  SenderBox& operator=(const SenderBox&) = delete;

  HWND Handle() const { return window_; }
  /// Shows the record's lines and place anew.
  void Refresh();
  /// The lines in view at the last layout, top to bottom.
  const BoxLayout& Layout() const { return layout_; }
  /// The window procedure of the boxes' class.
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l);

 private:
  LRESULT HandleMessage(UINT message, WPARAM w, LPARAM l);
  void LayOut();
  int LineHeight(int64_t line);
  int64_t LineAt(int y) const;
  void Paint(HDC dc, const RECT& client);
  void ShowContextMenu(LPARAM where);

  SenderTabs& tabs_;
  int index_;
  HWND window_ = nullptr;
  HFONT font_;
  int row_height_ = 13;
  BoxLayout layout_;
  std::map<int64_t, int> heights_;  // line heights of the last layout, at `heights_width_`
  int heights_width_ = -1;
  bool selecting_ = false;  // the left button is down
};

/// The main window. Its controls are public for the tests; each carries its component name.
class TForm1 : private MainFormView, private SenderTabsView {
 public:
  /// Makes the window, hidden; `directory` is the executable's, ending with "\". Installs
  /// ShowInTab as the display hook.
  explicit TForm1(std::string directory);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  /// The receiver's status, read at every paint of the status panel; set before showing.
  void SetReceiverStatus(const TReceiverStatus* status) { receiver_status_ = status; }
  /// Runs when the desktop session ends (WM_ENDSESSION), before the window lets the process go.
  std::function<void()> OnSessionEnd;

  /// Centres the window, runs FormShow and makes the window visible, the focus on the tab control.
  void Show();

  const MainFormLogic& Logic() const { return logic_; }
  SenderTabs& Tabs() { return tabs_; }
  /// Record `index`'s box, find box and find result while it is open; null otherwise.
  SenderBox* Box(int index) const;
  HWND FindBox(int index) const;
  HWND FindResult(int index) const;

  /// The component name of a control of the window; "" for none.
  std::string NameOf(HWND control) const;
  /// The control of that component name; null for none.
  HWND Control(std::string_view name) const;
  /// The pages of PageControl1, left to right.
  int PageCount() const override;
  HWND Page(int index) const;
  std::string PageCaption(int index) const;
  int ActivePage() const override;
  /// Makes page `index` the active one, as a click on its tab does.
  void SetActivePage(int index) override;
  /// The rectangle of status panel 0 as last painted, in the status bar's client coordinates.
  const TRect& StatusPanelRect() const { return status_panel_rect_; }
  /// The tab stops in order: the tab control, then those of the active page.
  std::vector<HWND> TabStops() const;
  /// The key went down with the focus at `focus`; true when the window took it.
  bool KeyDown(UINT key, HWND focus);

  HWND Handle = nullptr;  // the window itself
  HWND PageControl1 = nullptr;
  HWND TabSheet_Settings = nullptr;
  HWND Label_Port = nullptr;
  HWND Label_Buffer = nullptr;
  HWND Label_FileNameFormat = nullptr;
  HWND Label_Lang = nullptr;
  HWND Label_FileNameNow = nullptr;
  HWND Edit_Port = nullptr;
  HWND Edit_Buffer = nullptr;
  HWND Edit_FileNameFormat = nullptr;
  HWND ComboBox_Lang = nullptr;
  HWND Label_OnlySubstrings = nullptr;
  HWND Label_IgnoreSubstrings = nullptr;
  HWND Memo_OnlySubstrings = nullptr;
  HWND Memo_IgnoreSubstrings = nullptr;
  HWND Button_SaveSettings = nullptr;
  HWND StatusBar1 = nullptr;

 private:
  struct SenderPage;

  static LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM w, LPARAM l);
  static LRESULT CALLBACK PageProc(HWND window, UINT message, WPARAM w, LPARAM l);
  static LRESULT CALLBACK PageControlProc(HWND window, UINT message, WPARAM w, LPARAM l,
                                          UINT_PTR id, DWORD_PTR form);
  LRESULT HandleMessage(UINT message, WPARAM w, LPARAM l);
  /// Messages that the pages pass on from their controls; true when handled.
  bool HandleControlMessage(UINT message, WPARAM w, LPARAM l, LRESULT& result);

  void FormCreate();
  void FormShow();
  void FormDestroy();
  void StatusBar1DrawPanel(const DRAWITEMSTRUCT& item);
  void StatusBar1Resize();
  void PageControl1MouseUp(UINT button_message, int x, int y);
  void Button_SaveSettingsClick();
  void ShowFileNameNow();
  /// Runs a handler; a failure that escapes it shows the error box, and the window carries on.
  void Guarded(const std::function<void()>& handler);

  void BuildControls();
  HWND MakeControl(std::string_view name, const char* window_class, const char* text, DWORD style,
                   DWORD ex_style, HWND parent, const Bounds& bounds);
  HWND MakePage(const std::string& name, const std::string& caption);
  /// A label takes the size of its text and keeps its place.
  void SetLabelCaption(HWND label, const std::string& caption);
  void LayOut();
  void LayOutPage(HWND page);
  void ShowActivePage();
  void Forget(HWND window);

  // MainFormView
  void SetTabLines(int lines) override { tabs_.SetTabLines(lines); }
  void ShowSettingsPage(const SettingsPageValues& values) override;
  std::vector<TranslatableComponent*> Components() override;
  SettingsPageValues TypedSettings() const;

  // SenderTabsView
  void AddSenderPage(int index) override;
  void RemoveSenderPage(int index, int page) override;
  void RefreshSenderBox(int index) override;
  void ShowFindBar(int index, bool visible) override;
  void SetFindResult(int index, const std::string& text) override;
  void FocusSenderBox(int index) override;
  void CopyToClipboard(const std::string& text) override;
  void ShowCounts(const std::string& text) override;
  void ScheduleFlush(std::chrono::milliseconds delay) override;

  MainFormLogic logic_;
  SenderTabs tabs_;
  const TReceiverStatus* receiver_status_ = nullptr;
  FontHandle font_;         // "Tahoma", 11 pixels: every control but the status bar
  FontHandle status_font_;  // the system's status-bar font
  std::vector<std::pair<HWND, std::string>> names_;  // the named controls, in creation order
  std::vector<std::unique_ptr<TranslatableComponent>> components_;
  TRect status_panel_rect_;
  std::map<int, std::unique_ptr<SenderPage>> sender_pages_;  // by record, while open
  std::vector<std::unique_ptr<SenderPage>> closing_;  // closed pages, destroyed once idle
  HWND focus_ = nullptr;  // the control that had the focus when the window was deactivated
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_WIN32_MAIN_FORM_H_
