// The desktop application's main window on Win32: a thin view over desktop/form_logic.h and
// desktop/tab_contents.h that only makes controls and forwards their messages. Texts are the
// system's 8-bit bytes in the ANSI code page: every call is an "A" function, nothing is converted.
#ifndef TALDRUM_DESKTOP_WIN32_MAIN_FORM_H_
#define TALDRUM_DESKTOP_WIN32_MAIN_FORM_H_

#include <windows.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop/form_logic.h"
#include "desktop/pending_lines.h"
#include "desktop/tab_contents.h"

namespace taldrum {

/// A window's own type, so that TTabContentItem holds plain HWNDs.
using WindowType = std::remove_pointer_t<HWND>;
using TTabContentItemWin = TTabContentItem<WindowType, WindowType>;

/// The sender tabs opened during the run; emptied when the program ends, after the window.
extern TTabContents<WindowType, WindowType> TabContents;

class TForm1;
/// The one main window while it exists; null before and after.
extern TForm1* Form1;

/// The display hook: appends `text` to the sender's tab of Form1.
void ShowInTab(std::string_view host, std::string_view text);

/// Shows the platform's error box for a failure that escaped a handler.
void ShowExceptionBox(const std::string& message);

/// Dispatches one message of the main thread the way the application's loop does, keyboard
/// navigation between the window's controls included.
void DispatchThreadMessage(MSG& message);

/// Registers the common controls the window uses; call once before the first TForm1.
void InitControls();

/// Frees a GDI object when it goes.
struct GdiObjectDeleter {
  void operator()(HGDIOBJ object) const { ::DeleteObject(object); }
};
using FontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiObjectDeleter>;

/// The main window. Its controls are public for the tests; each carries its component name.
class TForm1 : private MainFormView {
 public:
  /// Makes the window, hidden; `directory` is the executable's, ending with "\". Installs
  /// ShowInTab as the display hook.
  explicit TForm1(std::string directory);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  /// The receiver's status, read at every paint of the status panel; set before showing.
  void SetReceiverStatus(const TReceiverStatus* status) { receiver_status_ = status; }

  /// Centres the window, runs FormShow and makes the window visible.
  void Show();

  /// The index in TabContents of the sender's open tab, made when there is none.
  int GetTabIndex(const std::string& host);
  /// Queues `text` for the sender's tab; see PendingLines for when queued lines are appended.
  void AppendToTab(const std::string& host, const std::string& text);
  /// Appends what AppendToTab() queued.
  void FlushPendingLines();
  bool HasPendingLines() const { return !pending_.empty(); }

  std::string GetLang(std::string_view key, std::string_view default_value) const {
    return logic_.GetLang(key, default_value);
  }
  const MainFormLogic& Logic() const { return logic_; }

  /// The component name of a control of the window; "" for none.
  std::string NameOf(HWND control) const;
  /// The pages of PageControl1, left to right.
  int PageCount() const;
  HWND Page(int index) const;
  std::string PageCaption(int index) const;
  int ActivePage() const;
  /// Makes page `index` the active one, as a click on its tab does.
  void SetActivePage(int index);
  /// The rectangle of status panel 0 as last painted, in the status bar's client coordinates.
  const TRect& StatusPanelRect() const { return status_panel_rect_; }

  HWND Handle = nullptr;  // the window itself
  HWND PageControl1 = nullptr;
  HWND TabSheet_Settings = nullptr;
  HWND Label_Port = nullptr;
  HWND Label_Buffer = nullptr;
  HWND Label_FileNameFormat = nullptr;
  HWND Label_Lang = nullptr;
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
  /// Runs a handler; a failure that escapes it shows the error box, and the window carries on.
  void Guarded(const std::function<void()>& handler);

  HWND MakeControl(const char* name, const char* window_class, const char* text, DWORD style,
                   DWORD ex_style, HWND parent, int left, int top, int width, int height);
  HWND MakeLabel(const char* name, int left, int top, const char* text);
  HWND MakePage(const std::string& name, const std::string& caption);
  /// A label takes the size of its text and keeps its place.
  void SetLabelCaption(HWND label, const std::string& caption);
  void LayOut();
  void LayOutPage(HWND page);
  void ShowActivePage();
  /// Brings the end of a sender's box into view now, or once its page is shown.
  void ScrollToEnd(HWND memo);

  void ShowSettingsPage(const SettingsPageValues& values) override;
  std::vector<TranslatableComponent*> Components() override;
  SettingsPageValues TypedSettings() const;

  MainFormLogic logic_;
  const TReceiverStatus* receiver_status_ = nullptr;
  FontHandle font_;         // "Tahoma", 11 pixels: every control but the status bar
  FontHandle status_font_;  // the system's status-bar font
  std::vector<std::pair<HWND, std::string>> names_;  // the named controls, in creation order
  std::vector<std::unique_ptr<TranslatableComponent>> components_;
  PendingLines<std::string> pending_;
  TRect status_panel_rect_;
  std::set<HWND> scroll_when_shown_;  // sender boxes appended to while hidden
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_WIN32_MAIN_FORM_H_
