// The desktop application's main window on Win32: builds its controls from
// desktop/form_description.h and implements the views of desktop/form_logic.h and
// desktop/sender_tabs.h, which hold everything else; its pieces are in win32_controls.h and
// sender_box.h. Texts are the system's 8-bit bytes in the ANSI code page: every call is an "A"
// function, nothing is converted.
#ifndef TALDRUM_DESKTOP_WIN32_MAIN_FORM_H_
#define TALDRUM_DESKTOP_WIN32_MAIN_FORM_H_

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "desktop/form_description.h"
#include "desktop/form_logic.h"
#include "desktop/sender_tabs.h"
#include "desktop/win32/search_page_win32.h"
#include "desktop/win32/sender_box.h"
#include "desktop/win32/win32_controls.h"

namespace taldrum {

class TForm1;

/// Dispatches one message of the main thread the way the application's loop does: the keys of
/// `form` (the loop owner's main window; null while there is none) first, Tab among its controls
/// and the live view's keys, then the dialog keys of its controls.
void DispatchThreadMessage(MSG& message, TForm1* form);

/// Registers the common controls the window uses; call once before the first TForm1.
void InitControls();

/// Frees a GDI object when it goes.
struct GdiObjectDeleter {
  void operator()(HGDIOBJ object) const { ::DeleteObject(object); }
};
using FontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiObjectDeleter>;

/// The main window. Its controls are public for the tests; each carries its component name.
class TForm1 : private MainFormView, private SenderTabsView {
 public:
  /// Makes the window, hidden; `directory` is the executable's, ending with "\".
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
  /// Record `index`'s page while it is open; null otherwise.
  SenderPage* Sender(int index) const;
  SenderBox* Box(int index) const { return Sender(index) ? &Sender(index)->Box() : nullptr; }
  /// The search page while it is open (Ctrl+Shift+F); null otherwise.
  Win32SearchPage* Search() const { return search_page_.get(); }

  /// The component name of a control of the window; "" for none.
  std::string NameOf(HWND control) const { return names_.NameOf(control); }
  /// The control of that component name; null for none.
  HWND Control(std::string_view name) const { return names_.Find(name); }
  /// The pages of PageControl1, left to right.
  const TabPages& Pages() const { return pages_; }
  int ActivePage() const override { return pages_.Active(); }
  /// The rectangle of status panel 0 as last painted, in the status bar's client coordinates.
  const TRect& StatusPanelRect() const { return status_panel_rect_; }
  /// The tab stops in order: the tab control, then those of the active page.
  std::vector<HWND> TabStops() const;
  /// The key went down with the focus at `focus`; true when the window took it.
  bool KeyDown(UINT key, HWND focus);

  HWND Handle = nullptr;  // the window itself
  // The window's own controls by name (PageControl1, Edit_Port, ...).
#define TALDRUM_WIN32_FIELD(kind, name) HWND name = nullptr;
  TALDRUM_MAIN_FORM_CONTROLS(TALDRUM_WIN32_FIELD)
#undef TALDRUM_WIN32_FIELD

  /// The procedure of the window and of its settings page (OwnerProc).
  LRESULT HandleMessage(HWND window, UINT message, WPARAM w, LPARAM l);

 private:
  static LRESULT CALLBACK PageControlProc(HWND window, UINT message, WPARAM w, LPARAM l,
                                          UINT_PTR id, DWORD_PTR form);
  /// Messages that the pages pass on from their controls; true when handled.
  bool HandleControlMessage(UINT message, WPARAM w, LPARAM l, LRESULT& result);

  void FormShow();
  void FormDestroy();
  void StatusBar1DrawPanel(const DRAWITEMSTRUCT& item);
  void StatusBar1Resize();
  void PageControl1Change();
  void Button_SaveSettingsClick();
  void ShowFileNameNow();
  /// Runs a handler; a failure that escapes it shows the error box, and the window carries on.
  void Guarded(const std::function<void()>& handler);

  void BuildControls();
  void LayOut();
  void LayOutSettingsPage();

  // MainFormView
  void SetTabLines(int lines) override { tabs_.SetTabLines(lines); }
  void ShowSettingsPage(const SettingsPageValues& values) override;
  std::vector<TranslatableComponent*> Components() override;
  int SearchPageIndex() const override;
  std::vector<TranslatableComponent*> MakeSearchPage(const std::string& file_name_format) override;
  void SearchPageOpened() override { search_page_->Opened(); }
  void DestroySearchPage() override;
  SettingsPageValues TypedSettings() const;
  /// The translation's views of the named windows, only `page` and its children unless null;
  /// `page_class` is the class of the windows that are pages.
  std::vector<TranslatableComponent*> NamedComponents(HWND page, const char* page_class);

  // SenderTabsView
  void AddSenderPage(int index) override;
  void RemoveSenderPage(int index, int page) override;
  int PageCount() const override { return pages_.Count(); }
  void SetActivePage(int page) override;
  void RefreshSenderBox(int index) override;
  void ShowFindBar(int index, bool visible) override;
  void SetFindResult(int index, const std::string& text) override;
  void FocusSenderBox(int index) override;
  void CopyToClipboard(const std::string& text) override;
  void ShowCounts(const std::string& text) override;
  void ScheduleFlush(std::chrono::milliseconds delay) override;

  MainFormLogic logic_;
  ControlNames names_;
  TabPages pages_;
  std::map<int, std::unique_ptr<SenderPage>> sender_pages_;  // by record, while open
  std::vector<std::unique_ptr<SenderPage>> closing_;  // closed pages, destroyed once idle
  SenderTabs tabs_;
  const TReceiverStatus* receiver_status_ = nullptr;
  FontHandle font_;         // "Tahoma", 11 pixels: every control but the status bar
  FontHandle status_font_;  // the system's status-bar font
  std::vector<std::unique_ptr<TranslatableComponent>> components_;
  TRect status_panel_rect_;
  HWND focus_ = nullptr;  // the control that had the focus when the window was deactivated
  std::unique_ptr<Win32SearchPage> search_page_;  // while open
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_WIN32_MAIN_FORM_H_
