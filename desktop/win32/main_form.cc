/*
 * Builds the main window from the shared control descriptions and turns Win32 messages into calls
 * on logic_ and tabs_, which get the form itself to act on. Messages for the form and for its
 * settings page both enter HandleMessage; mouse releases on the tab control come through
 * PageControlProc, and keys reach KeyDown from DispatchThreadMessage before normal dispatch. A
 * sender page is found by its record index in sender_pages_, while pages_ works with positions on
 * the tab control. Construction comes first, then Show, which runs FormShow before the window
 * appears.
 */
#include "desktop/win32/main_form.h"

#include <commctrl.h>

#include <algorithm>

namespace taldrum {

namespace {

const char kFormClass[] = "TForm1";
const char kPageClass[] = "TTabSheet";

constexpr int kSaveButtonId = 102;  // not IDOK: Enter in a text box sends IDOK
constexpr UINT_PTR kFlushTimer = 1;
constexpr UINT_PTR kClockTimer = 2;
// What the sender tabs ask of the window's procedure: to call SenderTabs::Flush(), and to
// destroy the pages closed since.
constexpr UINT kFlushMessage = WM_APP + 1;
constexpr UINT kDestroyClosedMessage = WM_APP + 2;

bool Pressed(int key) { return (::GetKeyState(key) & 0x8000) != 0; }

}  // namespace

// The owner is the top-level window around `within`. A hidden one is dropped, as when FormShow
// fails before the form is on screen, and the box then stands without an owner.
void ShowExceptionBox(const std::string& message, HWND within) {
  HWND owner = within != nullptr ? ::GetAncestor(within, GA_ROOT) : nullptr;
  if (owner != nullptr && !::IsWindowVisible(owner)) owner = nullptr;
  ::MessageBoxA(owner, ErrorBoxText(message).c_str(), std::string(kFormTitle).c_str(),
                MB_OK | MB_ICONERROR);
}

// The order matters: the form's own keys come first, then dialog navigation, and only what neither
// takes is dispatched. IsChild is false for the form itself, so KeyDown sees only keys typed in a
// control inside it.
void DispatchThreadMessage(MSG& message, TForm1* form) {
  if (form != nullptr && message.message == WM_KEYDOWN && ::IsChild(form->Handle, message.hwnd) &&
      form->KeyDown(static_cast<UINT>(message.wParam), message.hwnd)) {
    return;
  }
  if (form != nullptr && ::IsDialogMessageA(form->Handle, &message)) return;
  ::TranslateMessage(&message);
  ::DispatchMessageA(&message);
}

void InitControls() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TAB_CLASSES | ICC_BAR_CLASSES |
                                                     ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS};
  ::InitCommonControlsEx(&controls);
}

// The fonts are made before the controls that use them, and the steps after CreateWindowExA need
// Handle. The window procedure already runs inside that call, so HandleMessage stores Handle
// itself and LayOut tolerates missing controls.
TForm1::TForm1(std::string directory)
    : logic_(std::move(directory)),
      tabs_(*this, [this](std::string_view key, std::string_view default_value) {
        return logic_.GetLang(key, default_value);
      }) {
  tabs_.line_end = "\r\n";
  RegisterWindowClass(kFormClass, &OwnerProc<TForm1>, IDC_ARROW, true);
  RegisterWindowClass(kPageClass, &OwnerProc<TForm1>, IDC_ARROW, true);
  font_.reset(::CreateFontA(-kFormFontPixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                            DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                            DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                            std::string(kFormFont).c_str()));
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  ::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  status_font_.reset(::CreateFontIndirectA(&metrics.lfStatusFont));

  RECT outer{0, 0, kFormClientWidth, kFormClientHeight};
  ::AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
  Handle = ::CreateWindowExA(0, kFormClass, std::string(kFormTitle).c_str(),
                             WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                             outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                             Instance(), this);
  if (Handle == nullptr) ThrowLastError();
  BuildControls();
  LayOut();
  pages_.SetActive(0);
}

TForm1::~TForm1() {
  // Destroying the form's window destroys its child windows too, so the objects that hold handles
  // to pages inside it go first.
  search_page_.reset();
  FormDestroy();
  sender_pages_.clear();
  closing_.clear();
  DestroyOwnedWindow(Handle);
}

// A parent must be listed before its children, because its window is looked up by name while the
// list is worked through. The page control must also precede the tab sheets: making it replaces
// pages_, to which they are then added.
void TForm1::BuildControls() {
  for (const ControlDescription& d : MainFormControls()) {
    HWND parent = d.parent.empty() ? Handle : Control(d.parent);
    if (d.kind == ControlKind::kTabSheet) {
      HWND page = MakeOwnedWindow(kPageClass, WS_EX_CONTROLPARENT,
                                  WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, parent, this);
      names_.Add(page, std::string(d.name));
      pages_.Add(page, std::string(d.caption));
    } else if (d.kind == ControlKind::kStatusBar) {
      StatusBar1 = MakeControl(
          names_, status_font_.get(), d.name, STATUSCLASSNAMEA, "",
          WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP | CCS_NORESIZE | CCS_NOPARENTALIGN, 0, parent,
          d.bounds);
      int parts[2] = {kStatusPanel0DesignWidth, -1};
      ::SendMessageA(StatusBar1, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
      ::SendMessageA(StatusBar1, SB_SETTEXTA, 0 | SBT_OWNERDRAW, 0);
    } else if (HWND control = MakeDescribedControl(names_, font_.get(), d, parent);
               d.kind == ControlKind::kPageControl) {
      PageControl1 = control;
      pages_ = TabPages(control);
    }
  }
  ::SetWindowSubclass(PageControl1, &PageControlProc, 0, reinterpret_cast<DWORD_PTR>(this));
// An entry X becomes X = Control("X"), so a member and its control share one name. It has to run
// after the loop, when the windows exist.
#define TALDRUM_WIN32_FIND(kind, name) name = Control(#name);
  TALDRUM_MAIN_FORM_CONTROLS(TALDRUM_WIN32_FIND)
#undef TALDRUM_WIN32_FIND
  ::SetWindowLongPtrA(Button_SaveSettings, GWLP_ID, kSaveButtonId);
}

void TForm1::FormDestroy() { logic_.FormDestroy(); }

// Centres the window on the primary screen, then fills the page before showing it. A
// std::exception from FormShow gets its box from Guarded, and the window still appears.
void TForm1::Show() {
  RECT outer;
  ::GetWindowRect(Handle, &outer);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  ::SetWindowPos(Handle, nullptr, (::GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                 (::GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Before the window is drawn on screen, as the show sequence wants.
  Guarded([this] { FormShow(); });
  ::ShowWindow(Handle, SW_SHOW);
  ::UpdateWindow(Handle);
  ::SetFocus(PageControl1);  // first in the tab order
  // The file name of a pattern that names seconds moves on while the page is shown.
  ::SetTimer(Handle, kClockTimer, 1000, nullptr);
}

void TForm1::FormShow() {
  logic_.FormShow(*this);
  ShowFileNameNow();
}

// Runs on each clock tick, edit of the pattern and page change; the early return spares the work
// while another page covers the label.
void TForm1::ShowFileNameNow() {
  if (ActivePage() != 0) return;
  SetLabelCaption(Label_FileNameNow, font_.get(),
                  logic_.FileNameNowText(WindowText(Edit_FileNameFormat)));
}

LRESULT CALLBACK TForm1::PageControlProc(HWND window, UINT message, WPARAM w, LPARAM l, UINT_PTR,
                                         DWORD_PTR form) {
  switch (message) {
    case WM_LBUTTONUP:
    case WM_MBUTTONUP:
    case WM_RBUTTONUP: {
      // The control finishes with the release before the handler runs, because the handler may
      // remove the page that was clicked.
      const LRESULT result = ::DefSubclassProc(window, message, w, l);
      auto* self = reinterpret_cast<TForm1*>(form);
      // Signed, since a captured mouse can be released left of or above the control: 0xFFFB means
      // -5.
      const int x = static_cast<short>(LOWORD(l));
      const int y = static_cast<short>(HIWORD(l));
      // Guarded reports a std::exception; the outer catch stops anything else from leaving a
      // callback that Windows calls.
      try {
        self->Guarded([&] {
          self->logic_.PageControlMouseUp(*self, self->tabs_, message == WM_MBUTTONUP,
                                          self->pages_.At(x, y));
        });
      } catch (...) {
      }
      return result;
    }
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(window, &PageControlProc, 0);
      break;
  }
  return ::DefSubclassProc(window, message, w, l);
}

LRESULT TForm1::HandleMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (Handle == nullptr) Handle = window;  // still in CreateWindowEx
  if (window != Handle) {  // the settings page
    if (message == WM_SIZE) {
      LayOutSettingsPage();
      return 0;
    }
  } else switch (message) {
    case WM_GETMINMAXINFO:
      reinterpret_cast<MINMAXINFO*>(l)->ptMinTrackSize = {kFormMinWidth, kFormMinHeight};
      return 0;
    case WM_SIZE:
      LayOut();
      return 0;
    case WM_TIMER:
      // SetTimer repeats, so the timer is stopped here to make it fire once. It must stop before
      // Flush, which may schedule the next one under the same id.
      if (w == kFlushTimer) {
        ::KillTimer(Handle, kFlushTimer);
        tabs_.Flush();
      } else if (w == kClockTimer) {
        ShowFileNameNow();
      }
      return 0;
    case kFlushMessage:
      tabs_.Flush();
      return 0;
    case kDestroyClosedMessage:
      closing_.clear();
      return 0;
    case WM_ACTIVATE:
      // The focus goes back where it was, as a dialog's does.
      if (LOWORD(w) == WA_INACTIVE) {
        // May be null, or a control destroyed before the window is active again; both are checked
        // before the focus is given back.
        focus_ = ::GetFocus();
      } else if (focus_ != nullptr && ::IsWindow(focus_) && ::IsChild(Handle, focus_)) {
        ::SetFocus(focus_);
      }
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session may end the process as soon as this returns: the exit's first half now.
      if (w != FALSE) {
        if (OnSessionEnd) OnSessionEnd();
        ::PostQuitMessage(0);
      }
      return 0;
    // Returning 0 keeps DefWindowProc from destroying the window; the destructor does that later.
    case WM_CLOSE:
      // The program's exit: the loop ends, and the receiver goes before the window.
      ::ShowWindow(Handle, SW_HIDE);
      ::PostQuitMessage(0);
      return 0;
  }
  LRESULT result = 0;
  // The controls on the settings page notify their parent, the page, so messages to either window
  // are tried here.
  if (HandleControlMessage(message, w, l, result)) return result;
  return ::DefWindowProcA(window, message, w, l);
}

// Returns false for a message it does not take, which then goes to DefWindowProc; `result` counts
// only with true.
bool TForm1::HandleControlMessage(UINT message, WPARAM w, LPARAM l, LRESULT& result) {
  result = 0;
  switch (message) {
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(l);
      if (item.hwndItem != StatusBar1) return false;
      Guarded([&] { StatusBar1DrawPanel(item); });
      result = TRUE;
      return true;
    }
    case WM_NOTIFY: {
      const auto& header = *reinterpret_cast<const NMHDR*>(l);
      if (header.hwndFrom != PageControl1 || header.code != TCN_SELCHANGE) return false;
      PageControl1Change();
      return true;
    }
    case WM_COMMAND: {
      auto control = reinterpret_cast<HWND>(l);
      if (control == Button_SaveSettings && HIWORD(w) == BN_CLICKED) {
        Guarded([this] { Button_SaveSettingsClick(); });
        return true;
      }
      if (control == Edit_FileNameFormat && HIWORD(w) == EN_CHANGE) {
        Guarded([this] { ShowFileNameNow(); });
        return true;
      }
      return false;
    }
  }
  return false;
}

// Catches std::exception only; others pass through to the caller. The box runs a message loop of
// its own, so timers and posted messages still arrive while it is open.
void TForm1::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowExceptionBox(error.what(), Handle);
  }
}

// Keyboard --------------------------------------------------------------------------------------

std::vector<HWND> TForm1::TabStops() const {
  // The order here is the order in which Tab walks. The tab control always leads, so its name is
  // skipped in FormTabOrder, where it would come twice.
  std::vector<HWND> stops = {PageControl1};
  if (ActivePage() == 0) {
    for (std::string_view name : FormTabOrder()) {
      if (name != "PageControl1") stops.push_back(Control(name));
    }
  } else if (search_page_ != nullptr && ActivePage() == SearchPageIndex()) {
    const std::vector<HWND> page = search_page_->TabStops();
    stops.insert(stops.end(), page.begin(), page.end());
  } else if (SenderPage* sender = Sender(tabs_.RecordOfPage(ActivePage()))) {
    stops.push_back(sender->Box().Handle());
    if (::IsWindowVisible(sender->Find())) stops.push_back(sender->Find());
  }
  return stops;
}

// True means that the key is used up and DispatchThreadMessage drops it. With Alt held nothing is
// taken, which leaves menu keys to Windows; Ctrl+Tab passes the Tab branch and goes to logic_.
bool TForm1::KeyDown(UINT key, HWND focus) {
  if (Pressed(VK_MENU)) return false;
  const bool ctrl = Pressed(VK_CONTROL);
  const bool shift = Pressed(VK_SHIFT);
  // Tab moves among the tab stops here, the tab control among them, and never into a text box.
  if (key == VK_TAB && !ctrl) {
    MoveFocusAmong(TabStops(), focus, shift);
    return true;
  }
  KeyPlace place = KeyPlace::kElsewhere;
  if (SenderPage* sender = Sender(tabs_.RecordOfPage(ActivePage()))) {
    if (focus == sender->Box().Handle()) place = KeyPlace::kSenderBox;
    if (focus == sender->Find()) place = KeyPlace::kFindBox;
  }
  bool handled = true;  // a command that failed has shown its error box
  Guarded([&] { handled = logic_.KeyDown(*this, tabs_, KeyOf(key), ctrl, shift, place); });
  return handled;
}

// Layout and status bar -------------------------------------------------------------------------

void TForm1::PageControl1Change() {
  // The tab control sends TCN_SELCHANGE only when the user changes the tab, so AddSenderPage,
  // RemoveSenderPage, SetActivePage and DestroySearchPage call this themselves.
  pages_.SetActive(pages_.Active());
  LayOut();
  // RefreshSenderBox skips hidden boxes, so a box that has just come into view has to catch up
  // here.
  if (const int index = tabs_.RecordOfPage(ActivePage()); index >= 0) {
    RefreshSenderBox(index);
  }
  ShowFileNameNow();
}

void TForm1::LayOut() {
  if (StatusBar1 == nullptr) return;  // still being made
  RECT client;
  ::GetClientRect(Handle, &client);
  const Bounds pages = PlaceControl(FormControl("PageControl1"), client.right, client.bottom);
  PlaceWindow(PageControl1, pages);
  const RECT display = pages_.Display(pages.width, pages.height);
  // All pages are placed, not just the active one, so a switch finds the page at its right size.
  // Resizing the settings page sends it WM_SIZE, which lays out its controls.
  for (int i = 0; i < pages_.Count(); ++i) {
    PlaceWindow(pages_.Page(i), {display.left, display.top, display.right - display.left,
                                 display.bottom - display.top});
  }
  PlaceWindow(StatusBar1, PlaceControl(FormControl("StatusBar1"), client.right, client.bottom));
  StatusBar1Resize();
}

void TForm1::LayOutSettingsPage() {
  if (Button_SaveSettings == nullptr) return;  // still being made
  LayOutDescribedPage(names_, MainFormControls(), "TabSheet_Settings", TabSheet_Settings);
}

void TForm1::StatusBar1DrawPanel(const DRAWITEMSTRUCT& item) {
  // Only part 0 was set to SBT_OWNERDRAW; part 1 takes its text from ShowCounts.
  if (item.itemID != 0) return;
  const TReceiverStatus none;
  const TReceiverStatus& status = receiver_status_ != nullptr ? *receiver_status_ : none;
  status_panel_rect_ = {item.rcItem.left, item.rcItem.top, item.rcItem.right, item.rcItem.bottom};
  const int saved = ::SaveDC(item.hDC);
  ::SelectObject(item.hDC, status_font_.get());
  ::SetTextColor(item.hDC, ::GetSysColor(COLOR_BTNTEXT));
  ::SetBkMode(item.hDC, OPAQUE);
  ::SetTextAlign(item.hDC, TA_LEFT | TA_TOP | TA_NOUPDATECP);
  GdiPanelCanvas canvas(item.hDC, ::GetSysColor(COLOR_BTNFACE));
  DrawPanelText(canvas, status_panel_rect_, 1, 1, logic_.StatusText(status), taLeftJustify,
                StatusPanelColor(status));
  ::RestoreDC(item.hDC, saved);
}

void TForm1::StatusBar1Resize() {
  RECT client;
  ::GetClientRect(StatusBar1, &client);
  int parts[2] = {StatusPanelWidth(client.right), -1};
  ::SendMessageA(StatusBar1, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
}

// Settings page ---------------------------------------------------------------------------------

void TForm1::ShowSettingsPage(const SettingsPageValues& values) {
  ::SetWindowTextA(Edit_Port, values.port.c_str());
  ::SetWindowTextA(Edit_Buffer, values.buffer.c_str());
  ::SetWindowTextA(Edit_FileNameFormat, values.file_name_format.c_str());
  // Names are added to what the list holds, so it has to be empty on entry.
  for (const std::string& name : values.lang_list) {
    ::SendMessageA(ComboBox_Lang, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
  }
  ::SendMessageA(ComboBox_Lang, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  ::SetWindowTextA(ComboBox_Lang, values.lang.c_str());
  ::SetWindowTextA(Memo_OnlySubstrings, JoinLines(values.only_substrings, "\r\n").c_str());
  ::SetWindowTextA(Memo_IgnoreSubstrings, JoinLines(values.ignore_substrings, "\r\n").c_str());
}

SettingsPageValues TForm1::TypedSettings() const {
  SettingsPageValues typed;
  typed.port = WindowText(Edit_Port);
  typed.buffer = WindowText(Edit_Buffer);
  typed.file_name_format = WindowText(Edit_FileNameFormat);
  typed.lang = WindowText(ComboBox_Lang);
  typed.only_substrings = TypedLines(WindowText(Memo_OnlySubstrings));
  typed.ignore_substrings = TypedLines(WindowText(Memo_IgnoreSubstrings));
  return typed;
}

void TForm1::Button_SaveSettingsClick() {
  const DoneBox done = logic_.SaveSettings(TypedSettings());
  ::MessageBoxA(Handle, done.text.c_str(), done.title.c_str(), MB_OK | MB_ICONINFORMATION);
}

std::vector<TranslatableComponent*> TForm1::Components() {
  return NamedComponents(nullptr, kPageClass);
}

std::vector<TranslatableComponent*> TForm1::NamedComponents(HWND page, const char* page_class) {
  // components_ owns the wrappers, and the returned raw pointers die with the next call, which
  // clears it. Take the list for one translation, use it and drop it.
  components_.clear();
  std::vector<TranslatableComponent*> list;
  for (const auto& [window, name] : names_.All()) {
    if (page != nullptr && window != page && !::IsChild(page, window)) continue;
    components_.push_back(
        std::make_unique<Win32Component>(pages_, window, name, font_.get(), page_class));
    list.push_back(components_.back().get());
  }
  return list;
}

// Search page -----------------------------------------------------------------------------------

int TForm1::SearchPageIndex() const {
  if (search_page_ == nullptr) return -1;
  for (int i = 0; i < pages_.Count(); ++i) {
    if (pages_.Page(i) == search_page_->Handle()) return i;
  }
  return -1;
}

std::vector<TranslatableComponent*> TForm1::MakeSearchPage(const std::string& file_name_format) {
  search_page_ = std::make_unique<Win32SearchPage>(
      PageControl1, Handle, font_.get(), names_, logic_.Directory(), file_name_format,
      [this](std::string_view key, std::string_view default_value) {
        return logic_.GetLang(key, default_value);
      },
      [this](const std::function<void()>& handler) { Guarded(handler); });
  // Position 1 puts it straight after the settings page and ahead of the sender tabs, which move
  // one place right.
  pages_.Insert(1, search_page_->Handle(), std::string(SearchPageControls().front().caption));
  return NamedComponents(search_page_->Handle(), kSearchPageClass);
}

void TForm1::DestroySearchPage() {
  // The tab goes first, because SearchPageIndex needs search_page_ to find it.
  pages_.Remove(SearchPageIndex());
  search_page_.reset();
  PageControl1Change();
}

// Sender pages -----------------------------------------------------------------------------------

SenderPage* TForm1::Sender(int index) const {
  // Keys are record indexes, not page positions. An index without a page, -1 included, gives null,
  // which the callers test.
  const auto found = sender_pages_.find(index);
  return found == sender_pages_.end() ? nullptr : found->second.get();
}

void TForm1::AddSenderPage(int index) {
  auto sender = std::make_unique<SenderPage>(tabs_, index, PageControl1, font_.get(), names_);
  pages_.Add(sender->Handle(), tabs_.Record(index).Host);
  // The map entry must be there before PageControl1Change, which looks up the active page's sender
  // to refresh it.
  sender_pages_[index] = std::move(sender);
  PageControl1Change();  // places the new page too
}

// `index` is the record and `page` the position on the tab control. From the erase on, Sender
// gives null for this record, so late calls for it do nothing.
void TForm1::RemoveSenderPage(int index, int page) {
  const auto found = sender_pages_.find(index);
  if (found == sender_pages_.end()) return;
  pages_.Remove(page);
  names_.Forget(found->second->Handle());
  ::ShowWindow(found->second->Handle(), SW_HIDE);
  // With its box and all its lines, once the message that closes it is over: a key or the menu
  // of that very box.
  closing_.push_back(std::move(found->second));
  sender_pages_.erase(found);
  ::PostMessageA(Handle, kDestroyClosedMessage, 0, 0);
  PageControl1Change();
}

void TForm1::SetActivePage(int page) {
  pages_.SetActive(page);
  PageControl1Change();
}

void TForm1::RefreshSenderBox(int index) {
  SenderPage* sender = Sender(index);
  // A hidden box is left stale and refreshed by PageControl1Change when its tab is chosen.
  if (sender != nullptr && ::IsWindowVisible(sender->Box().Handle())) sender->Box().Refresh();
}

void TForm1::ShowFindBar(int index, bool visible) {
  if (SenderPage* sender = Sender(index)) sender->ShowFindBar(visible);
}

void TForm1::SetFindResult(int index, const std::string& text) {
  if (SenderPage* sender = Sender(index)) sender->SetResult(text);
}

void TForm1::FocusSenderBox(int index) {
  if (SenderPage* sender = Sender(index)) ::SetFocus(sender->Box().Handle());
}

void TForm1::CopyToClipboard(const std::string& text) { CopyTextToClipboard(Handle, text); }

void TForm1::ShowCounts(const std::string& text) {
  ::SendMessageA(StatusBar1, SB_SETTEXTA, 1, reinterpret_cast<LPARAM>(text.c_str()));
}

void TForm1::ScheduleFlush(std::chrono::milliseconds delay) {
  // Without a delay the flush comes as a posted message, after the current handler returns. With
  // one, setting the timer again under the same id restarts it instead of adding a second.
  if (delay.count() == 0) {
    ::PostMessageA(Handle, kFlushMessage, 0, 0);
  } else {
    ::SetTimer(Handle, kFlushTimer, static_cast<UINT>(delay.count()), nullptr);
  }
}

}  // namespace taldrum
