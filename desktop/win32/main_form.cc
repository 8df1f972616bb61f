#include "desktop/win32/main_form.h"

#include <commctrl.h>

#include <climits>

#include "core/error.h"
#include "core/platform.h"

namespace taldrum {

TTabContents<WindowType, WindowType> TabContents;
TForm1* Form1 = nullptr;

namespace {

const char kTitle[] = "Taldrum Application";
const char kFormClass[] = "TForm1";
const char kPageClass[] = "TTabSheet";

constexpr int kClientWidth = 552;
constexpr int kClientHeight = 323;
constexpr int kMinWidth = 560;  // outer size
constexpr int kMinHeight = 350;
constexpr int kMargin = 5;  // around PageControl1, and inside a sender's page
constexpr int kStatusHeight = 19;

constexpr int kPageControlId = 100;
constexpr int kStatusBarId = 101;
constexpr int kSaveButtonId = 102;  // not IDOK: Enter in a text box sends IDOK
constexpr UINT_PTR kFlushTimer = 1;
constexpr UINT kFlushMessage = WM_APP + 1;

HINSTANCE Instance() { return ::GetModuleHandleA(nullptr); }

TRect ToTRect(const RECT& rect) { return {rect.left, rect.top, rect.right, rect.bottom}; }
RECT ToRect(const TRect& rect) { return {rect.Left, rect.Top, rect.Right, rect.Bottom}; }

std::string WindowText(HWND window) {
  std::string text(static_cast<size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(
      static_cast<size_t>(::GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::string ClassOf(HWND window) {
  char name[64] = "";
  ::GetClassNameA(window, name, sizeof name);
  return name;
}

// The lines of a text box as typed: a wrapping box reports its display lines, so the whole text
// is split at the line breaks instead. A lone CR or LF (pasted) counts as a break too, as the
// settings file would read it.
std::vector<std::string> TypedLines(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(std::move(line));
    line.clear();
  }
  lines.push_back(std::move(line));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

// A message as its tab shows it. A text box ends its text at a NUL byte, so the line ends there;
// the message file keeps every byte.
std::string MessageLine(const std::string& text) { return text.substr(0, text.find('\0')); }

void RegisterClasses(WNDPROC form_proc, WNDPROC page_proc) {
  static const bool registered = [&] {
    WNDCLASSA form{};
    form.lpfnWndProc = form_proc;
    form.hInstance = Instance();
    form.hCursor = ::LoadCursorA(nullptr, IDC_ARROW);
    form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    form.lpszClassName = kFormClass;
    WNDCLASSA page = form;
    page.lpfnWndProc = page_proc;
    page.lpszClassName = kPageClass;
    return ::RegisterClassA(&form) != 0 && ::RegisterClassA(&page) != 0;
  }();
  if (!registered) throw Error(SystemErrorText(static_cast<int>(::GetLastError())));
}

class GdiPanelCanvas : public PanelCanvas {
 public:
  GdiPanelCanvas(HDC dc, COLORREF brush) : dc_(dc), brush_(brush) {}
  int TextWidth(const std::string& text) override {
    SIZE size{};
    ::GetTextExtentPoint32A(dc_, text.data(), static_cast<int>(text.size()), &size);
    return size.cx;
  }
  void SetBrushColor(TColor color) override { brush_ = color; }
  void FillRect(const TRect& rect) override {
    const RECT r = ToRect(rect);
    HBRUSH brush = ::CreateSolidBrush(brush_);
    ::FillRect(dc_, &r, brush);
    ::DeleteObject(brush);
  }
  void TextRect(const TRect& clip, int x, int y, const std::string& text) override {
    const RECT r = ToRect(clip);
    ::SetBkColor(dc_, brush_);
    ::ExtTextOutA(dc_, x, y, ETO_CLIPPED | ETO_OPAQUE, &r, text.data(),
                  static_cast<UINT>(text.size()), nullptr);
  }

 private:
  HDC dc_;
  COLORREF brush_;  // TColor and COLORREF share their layout
};

// A control of the window as the translation sees it.
class Win32Component : public TranslatableComponent {
 public:
  Win32Component(TForm1& form, HWND window, std::string name,
                 std::function<void(HWND, const std::string&)> set_label)
      : form_(form), window_(window), name_(std::move(name)), set_label_(std::move(set_label)) {}
  std::string Name() const override { return name_; }
  ComponentKind Kind() const override {
    const std::string kind = ClassOf(window_);
    if (kind == kPageClass) return ComponentKind::kTabSheet;
    if (::lstrcmpiA(kind.c_str(), "Static") == 0) return ComponentKind::kLabel;
    if (::lstrcmpiA(kind.c_str(), "Button") == 0) {
      switch (::GetWindowLongA(window_, GWL_STYLE) & BS_TYPEMASK) {
        case BS_GROUPBOX:
          return ComponentKind::kGroupBox;
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_3STATE:
        case BS_AUTO3STATE:
          return ComponentKind::kCheckBox;
        default:
          return ComponentKind::kButton;
      }
    }
    return ComponentKind::kOther;
  }
  std::string Caption() const override {
    if (Kind() == ComponentKind::kTabSheet) return form_.PageCaption(PageIndex());
    return WindowText(window_);
  }
  void SetCaption(const std::string& caption) override {
    switch (Kind()) {
      case ComponentKind::kTabSheet: {
        TCITEMA item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<char*>(caption.c_str());
        ::SendMessageA(form_.PageControl1, TCM_SETITEMA, PageIndex(),
                       reinterpret_cast<LPARAM>(&item));
        break;
      }
      case ComponentKind::kLabel:
        set_label_(window_, caption);
        break;
      case ComponentKind::kOther:
        break;
      default:
        ::SetWindowTextA(window_, caption.c_str());
    }
  }

 private:
  int PageIndex() const {
    for (int i = 0; i < form_.PageCount(); ++i) {
      if (form_.Page(i) == window_) return i;
    }
    return -1;
  }

  TForm1& form_;
  HWND window_;
  std::string name_;
  std::function<void(HWND, const std::string&)> set_label_;
};

}  // namespace

void ShowInTab(std::string_view host, std::string_view text) {
  if (Form1 != nullptr) Form1->AppendToTab(std::string(host), std::string(text));
}

void ShowExceptionBox(const std::string& message) {
  HWND owner = Form1 != nullptr && ::IsWindowVisible(Form1->Handle) ? Form1->Handle : nullptr;
  ::MessageBoxA(owner, ErrorBoxText(message).c_str(), kTitle, MB_OK | MB_ICONERROR);
}

void DispatchThreadMessage(MSG& message) {
  if (Form1 != nullptr && ::IsDialogMessageA(Form1->Handle, &message)) return;
  ::TranslateMessage(&message);
  ::DispatchMessageA(&message);
}

void InitControls() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TAB_CLASSES | ICC_BAR_CLASSES};
  ::InitCommonControlsEx(&controls);
}

// TForm1 ----------------------------------------------------------------------------------------

TForm1::TForm1(std::string directory) : logic_(std::move(directory)) {
  RegisterClasses(&FormProc, &PageProc);
  font_.reset(::CreateFontA(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                            DEFAULT_PITCH | FF_DONTCARE, "Tahoma"));
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  ::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  status_font_.reset(::CreateFontIndirectA(&metrics.lfStatusFont));

  RECT outer{0, 0, kClientWidth, kClientHeight};
  ::AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
  Handle = ::CreateWindowExA(0, kFormClass, kTitle, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                             CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                             outer.bottom - outer.top, nullptr, nullptr, Instance(), this);
  if (Handle == nullptr) throw Error(SystemErrorText(static_cast<int>(::GetLastError())));

  PageControl1 = MakeControl("PageControl1", WC_TABCONTROLA, "",
                             WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_CLIPCHILDREN | WS_CLIPSIBLINGS,
                             WS_EX_CONTROLPARENT, Handle, kMargin, kMargin, 542, 294);
  ::SetWindowLongPtrA(PageControl1, GWLP_ID, kPageControlId);
  ::SetWindowSubclass(PageControl1, &PageControlProc, 0, reinterpret_cast<DWORD_PTR>(this));
  TabSheet_Settings = MakePage("TabSheet_Settings", "Settings");

  Label_Port = MakeLabel("Label_Port", 16, 13, "Listen port (UDP)");
  Label_Buffer = MakeLabel("Label_Buffer", 143, 13, "Buffer (bytes)");
  Label_FileNameFormat = MakeLabel("Label_FileNameFormat", 270, 13, "File name format");
  Label_Lang = MakeLabel("Label_Lang", 397, 13, "Language");
  Label_OnlySubstrings =
      MakeLabel("Label_OnlySubstrings", 16, 59, "Process only with substrings below");
  Label_IgnoreSubstrings =
      MakeLabel("Label_IgnoreSubstrings", 270, 59, "Ignore messages with substrings below");
  // Made in the tab order (the order of the page's children): the port box, although leftmost,
  // comes third.
  const DWORD edit = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
  Edit_Buffer = MakeControl("Edit_Buffer", "EDIT", "", edit, WS_EX_CLIENTEDGE, TabSheet_Settings,
                            143, 32, 121, 21);
  Edit_FileNameFormat = MakeControl("Edit_FileNameFormat", "EDIT", "", edit, WS_EX_CLIENTEDGE,
                                    TabSheet_Settings, 270, 32, 121, 21);
  Edit_Port = MakeControl("Edit_Port", "EDIT", "", edit, WS_EX_CLIENTEDGE, TabSheet_Settings, 16,
                          32, 121, 21);
  // The height given is that of the dropped-down list; the closed box takes the height of its
  // text field.
  ComboBox_Lang =
      MakeControl("ComboBox_Lang", "COMBOBOX", "",
                  WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL,
                  0, TabSheet_Settings, 397, 32, 121, 21 + 8 * 13 + 2);
  ::SendMessageA(ComboBox_Lang, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), 15);
  ::SendMessageA(ComboBox_Lang, CB_SETITEMHEIGHT, 0, 13);
  const DWORD memo = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE |
                     ES_WANTRETURN | ES_AUTOVSCROLL;
  Memo_OnlySubstrings = MakeControl("Memo_OnlySubstrings", "EDIT", "", memo, WS_EX_CLIENTEDGE,
                                    TabSheet_Settings, 16, 78, 248, 143);
  Memo_IgnoreSubstrings = MakeControl("Memo_IgnoreSubstrings", "EDIT", "", memo, WS_EX_CLIENTEDGE,
                                      TabSheet_Settings, 270, 78, 248, 143);
  for (HWND box : {Memo_OnlySubstrings, Memo_IgnoreSubstrings}) {
    ::SendMessageA(box, EM_SETLIMITTEXT, 0, 0);
  }
  Button_SaveSettings = MakeControl("Button_SaveSettings", "BUTTON", "Save",
                                    WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0,
                                    TabSheet_Settings, 16, 227, 75, 25);
  ::SetWindowLongPtrA(Button_SaveSettings, GWLP_ID, kSaveButtonId);

  StatusBar1 =
      MakeControl("StatusBar1", STATUSCLASSNAMEA, "",
                  WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP | CCS_NORESIZE | CCS_NOPARENTALIGN, 0,
                  Handle, 0, 304, kClientWidth, kStatusHeight);
  ::SetWindowLongPtrA(StatusBar1, GWLP_ID, kStatusBarId);
  ::SendMessageA(StatusBar1, WM_SETFONT, reinterpret_cast<WPARAM>(status_font_.get()), FALSE);
  int parts[2] = {200, -1};
  ::SendMessageA(StatusBar1, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
  ::SendMessageA(StatusBar1, SB_SETTEXTA, 0 | SBT_OWNERDRAW, 0);

  LayOut();
  LayOutPage(TabSheet_Settings);  // its size came before its controls
  ShowActivePage();
  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
  if (Form1 == this) Form1 = nullptr;
  ::SetWindowLongPtrA(Handle, GWLP_USERDATA, 0);
  ::DestroyWindow(Handle);
}

void TForm1::FormCreate() {
  Form1 = this;
  ShowFunction = ShowInTab;
}

void TForm1::FormDestroy() { logic_.FormDestroy(); }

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
}

void TForm1::FormShow() { logic_.FormShow(*this); }

LRESULT CALLBACK TForm1::FormProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTA*>(l)->lpCreateParams);
    form->Handle = window;
    ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  if (form == nullptr) return ::DefWindowProcA(window, message, w, l);
  try {
    return form->HandleMessage(message, w, l);
  } catch (...) {
    // Nothing may unwind through the system's frames; the handlers report their own failures.
    return 0;
  }
}

LRESULT CALLBACK TForm1::PageProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    ::SetWindowLongPtrA(
        window, GWLP_USERDATA,
        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTA*>(l)->lpCreateParams));
  }
  auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  if (form == nullptr) return ::DefWindowProcA(window, message, w, l);
  try {
    if (message == WM_SIZE) {
      form->LayOutPage(window);
      return 0;
    }
    LRESULT result = 0;
    if (form->HandleControlMessage(message, w, l, result)) return result;
  } catch (...) {
    return 0;
  }
  return ::DefWindowProcA(window, message, w, l);
}

LRESULT CALLBACK TForm1::PageControlProc(HWND window, UINT message, WPARAM w, LPARAM l, UINT_PTR,
                                         DWORD_PTR form) {
  switch (message) {
    case WM_LBUTTONUP:
    case WM_MBUTTONUP:
    case WM_RBUTTONUP: {
      const LRESULT result = ::DefSubclassProc(window, message, w, l);
      auto* self = reinterpret_cast<TForm1*>(form);
      const int x = static_cast<short>(LOWORD(l));
      const int y = static_cast<short>(HIWORD(l));
      try {
        self->Guarded([&] { self->PageControl1MouseUp(message, x, y); });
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

LRESULT TForm1::HandleMessage(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(l);
      info->ptMinTrackSize = {kMinWidth, kMinHeight};
      return 0;
    }
    case WM_SIZE:
      LayOut();
      return 0;
    case WM_TIMER:
      if (w != kFlushTimer) break;
      FlushPendingLines();
      return 0;
    case kFlushMessage:
      FlushPendingLines();
      return 0;
    case WM_CLOSE:
      // The program's exit: the loop ends, and the receiver goes before the window.
      ::ShowWindow(Handle, SW_HIDE);
      ::PostQuitMessage(0);
      return 0;
  }
  LRESULT result = 0;
  if (HandleControlMessage(message, w, l, result)) return result;
  return ::DefWindowProcA(Handle, message, w, l);
}

bool TForm1::HandleControlMessage(UINT message, WPARAM w, LPARAM l, LRESULT& result) {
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
      ShowActivePage();
      result = 0;
      return true;
    }
    case WM_COMMAND:
      if (reinterpret_cast<HWND>(l) != Button_SaveSettings || HIWORD(w) != BN_CLICKED) {
        return false;
      }
      Guarded([this] { Button_SaveSettingsClick(); });
      result = 0;
      return true;
    case WM_CTLCOLORSTATIC: {
      // A sender's box is read-only, which the system would paint grey; it reads as a text box.
      auto control = reinterpret_cast<HWND>(l);
      const LONG style = ::GetWindowLongA(control, GWL_STYLE);
      if ((style & ES_READONLY) == 0 || (style & ES_MULTILINE) == 0 ||
          ::lstrcmpiA(ClassOf(control).c_str(), "Edit") != 0) {
        return false;
      }
      auto dc = reinterpret_cast<HDC>(w);
      ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
      ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
      result = reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
      return true;
    }
  }
  return false;
}

void TForm1::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowExceptionBox(error.what());
  }
}

// Controls --------------------------------------------------------------------------------------

HWND TForm1::MakeControl(const char* name, const char* window_class, const char* text, DWORD style,
                         DWORD ex_style, HWND parent, int left, int top, int width, int height) {
  HWND control = ::CreateWindowExA(ex_style, window_class, text, style, left, top, width, height,
                                   parent, nullptr, Instance(), nullptr);
  if (control == nullptr) throw Error(SystemErrorText(static_cast<int>(::GetLastError())));
  ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
  names_.emplace_back(control, name);
  return control;
}

HWND TForm1::MakeLabel(const char* name, int left, int top, const char* text) {
  HWND label = MakeControl(name, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0,
                           TabSheet_Settings, left, top, 0, 0);
  SetLabelCaption(label, text);
  return label;
}

void TForm1::SetLabelCaption(HWND label, const std::string& caption) {
  ::SetWindowTextA(label, caption.c_str());
  HDC dc = ::GetDC(label);
  HGDIOBJ old = ::SelectObject(dc, font_.get());
  SIZE size{};
  ::GetTextExtentPoint32A(dc, caption.data(), static_cast<int>(caption.size()), &size);
  TEXTMETRICA metrics{};
  ::GetTextMetricsA(dc, &metrics);
  ::SelectObject(dc, old);
  ::ReleaseDC(label, dc);
  ::SetWindowPos(label, nullptr, 0, 0, size.cx, metrics.tmHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::InvalidateRect(label, nullptr, TRUE);
}

HWND TForm1::MakePage(const std::string& name, const std::string& caption) {
  HWND page = ::CreateWindowExA(WS_EX_CONTROLPARENT, kPageClass, "",
                                WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                                PageControl1, nullptr, Instance(), this);
  if (page == nullptr) throw Error(SystemErrorText(static_cast<int>(::GetLastError())));
  TCITEMA item{};
  item.mask = TCIF_TEXT | TCIF_PARAM;
  item.pszText = const_cast<char*>(caption.c_str());
  item.lParam = reinterpret_cast<LPARAM>(page);
  if (::SendMessageA(PageControl1, TCM_INSERTITEMA, PageCount(), reinterpret_cast<LPARAM>(&item)) <
      0) {
    ::DestroyWindow(page);
    throw Error("Cannot add the tab \"" + caption + "\"");
  }
  names_.emplace_back(page, name);
  LayOut();
  return page;
}

std::string TForm1::NameOf(HWND control) const {
  for (const auto& [window, name] : names_) {
    if (window == control) return name;
  }
  return "";
}

int TForm1::PageCount() const {
  return static_cast<int>(::SendMessageA(PageControl1, TCM_GETITEMCOUNT, 0, 0));
}

HWND TForm1::Page(int index) const {
  TCITEMA item{};
  item.mask = TCIF_PARAM;
  if (!::SendMessageA(PageControl1, TCM_GETITEMA, index, reinterpret_cast<LPARAM>(&item))) {
    return nullptr;
  }
  return reinterpret_cast<HWND>(item.lParam);
}

std::string TForm1::PageCaption(int index) const {
  char text[1024] = "";
  TCITEMA item{};
  item.mask = TCIF_TEXT;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  ::SendMessageA(PageControl1, TCM_GETITEMA, index, reinterpret_cast<LPARAM>(&item));
  return item.pszText;
}

int TForm1::ActivePage() const {
  return static_cast<int>(::SendMessageA(PageControl1, TCM_GETCURSEL, 0, 0));
}

void TForm1::SetActivePage(int index) {
  ::SendMessageA(PageControl1, TCM_SETCURSEL, index, 0);
  ShowActivePage();
}

void TForm1::ShowActivePage() {
  const int active = ActivePage();
  for (int i = 0; i < PageCount(); ++i) {
    HWND page = Page(i);
    ::ShowWindow(page, i == active ? SW_SHOW : SW_HIDE);
    if (i != active) continue;
    HWND memo = ::GetWindow(page, GW_CHILD);
    if (scroll_when_shown_.count(memo) > 0) ScrollToEnd(memo);
  }
}

void TForm1::ScrollToEnd(HWND memo) {
  if (::IsWindowVisible(memo)) {
    ::SendMessageA(memo, EM_SCROLLCARET, 0, 0);
    scroll_when_shown_.erase(memo);
  } else {
    scroll_when_shown_.insert(memo);  // a hidden box does not scroll
  }
}

void TForm1::LayOut() {
  if (PageControl1 == nullptr) return;  // still being made
  RECT client;
  ::GetClientRect(Handle, &client);
  const int width = client.right;
  const int height = client.bottom;
  ::MoveWindow(PageControl1, kMargin, kMargin, width - 2 * kMargin,
               height - kStatusHeight - 2 * kMargin, TRUE);
  RECT display{0, 0, width - 2 * kMargin, height - kStatusHeight - 2 * kMargin};
  ::SendMessageA(PageControl1, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
  for (int i = 0; i < PageCount(); ++i) {
    ::MoveWindow(Page(i), display.left, display.top, display.right - display.left,
                 display.bottom - display.top, TRUE);
  }
  if (StatusBar1 == nullptr) return;
  ::MoveWindow(StatusBar1, 0, height - kStatusHeight, width, kStatusHeight, TRUE);
  StatusBar1Resize();
}

void TForm1::LayOutPage(HWND page) {
  RECT client;
  ::GetClientRect(page, &client);
  const int height = client.bottom;
  if (page == TabSheet_Settings) {
    if (Button_SaveSettings == nullptr) return;  // still being made
    // The two boxes keep their bottom edge 45 pixels above the page's, the button 14 pixels.
    for (HWND box : {Memo_OnlySubstrings, Memo_IgnoreSubstrings}) {
      RECT rect;
      ::GetWindowRect(box, &rect);
      ::MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&rect), 2);
      ::MoveWindow(box, rect.left, 78, rect.right - rect.left, std::max(0, height - 45 - 78), TRUE);
    }
    RECT rect;
    ::GetWindowRect(Button_SaveSettings, &rect);
    ::MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&rect), 2);
    ::MoveWindow(Button_SaveSettings, rect.left, height - 14 - 25, 75, 25, TRUE);
    return;
  }
  if (HWND memo = ::GetWindow(page, GW_CHILD)) {
    ::MoveWindow(memo, kMargin, kMargin, std::max(0, static_cast<int>(client.right) - 2 * kMargin),
                 std::max(0, height - 2 * kMargin), TRUE);
  }
}

// Status bar ------------------------------------------------------------------------------------

void TForm1::StatusBar1DrawPanel(const DRAWITEMSTRUCT& item) {
  if (item.itemID != 0) return;
  const TReceiverStatus none;
  const TReceiverStatus& status = receiver_status_ != nullptr ? *receiver_status_ : none;
  status_panel_rect_ = ToTRect(item.rcItem);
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
  for (const std::string& name : values.lang_list) {
    ::SendMessageA(ComboBox_Lang, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
  }
  ::SendMessageA(ComboBox_Lang, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  ::SetWindowTextA(ComboBox_Lang, values.lang.c_str());
  ::SetWindowTextA(Memo_OnlySubstrings, JoinLines(values.only_substrings).c_str());
  ::SetWindowTextA(Memo_IgnoreSubstrings, JoinLines(values.ignore_substrings).c_str());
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
  components_.clear();
  std::vector<TranslatableComponent*> list;
  for (const auto& [window, name] : names_) {
    components_.push_back(std::make_unique<Win32Component>(
        *this, window, name,
        [this](HWND label, const std::string& caption) { SetLabelCaption(label, caption); }));
    list.push_back(components_.back().get());
  }
  return list;
}

// Sender tabs -----------------------------------------------------------------------------------

int TForm1::GetTabIndex(const std::string& host) {
  return taldrum::GetTabIndex(TabContents, host, [this](int index, const std::string& name) {
    const std::string number = std::to_string(index);
    HWND page = MakePage("_TabSheet" + number, name);
    TTabContentItemWin item;
    item.TabSheet = page;
    try {
      RECT client;
      ::GetClientRect(page, &client);
      item.Memo = MakeControl(
          ("_Memo" + number).c_str(), "EDIT", "",
          WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
          WS_EX_CLIENTEDGE, page, kMargin, kMargin,
          std::max(0, static_cast<int>(client.right) - 2 * kMargin),
          std::max(0, static_cast<int>(client.bottom) - 2 * kMargin));
    } catch (...) {
      ::SendMessageA(PageControl1, TCM_DELETEITEM, PageCount() - 1, 0);
      std::erase_if(names_, [page](const auto& entry) { return entry.first == page; });
      ::DestroyWindow(page);
      throw;
    }
    // A box keeps every line for as long as its tab is open.
    ::SendMessageA(item.Memo, EM_SETLIMITTEXT, 0, 0);
    return item;
  });
}

void TForm1::AppendToTab(const std::string& host, const std::string& text) {
  const int index = GetTabIndex(host);
  const auto wait = pending_.Add(index, MessageLine(text));
  if (!wait) return;
  if (wait->count() == 0) {
    ::PostMessageA(Handle, kFlushMessage, 0, 0);
  } else {
    ::SetTimer(Handle, kFlushTimer, static_cast<UINT>(wait->count()), nullptr);
  }
}

void TForm1::FlushPendingLines() {
  ::KillTimer(Handle, kFlushTimer);
  for (const auto& [index, lines] : pending_.Take()) {
    const TTabContentItemWin& item = TabContents[index];
    if (item.Closed) continue;
    // Every line ends with a line break, so the next one starts on a line of its own.
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    ::SendMessageA(item.Memo, EM_SETSEL, INT_MAX, INT_MAX);
    ::SendMessageA(item.Memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    ScrollToEnd(item.Memo);
  }
}

void TForm1::PageControl1MouseUp(UINT button_message, int x, int y) {
  if (button_message != WM_MBUTTONUP) return;
  TCHITTESTINFO hit{};
  hit.pt = {x, y};
  const int k = static_cast<int>(
      ::SendMessageA(PageControl1, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
  const TabCloseAction action =
      MiddleClickAction(TabContents, k, PageCount(), ActivePage(), k >= 0 ? Page(k) : nullptr);
  if (action.record < 0) return;
  TTabContentItemWin& item = TabContents[action.record];
  item.Closed = true;
  pending_.Drop(action.record);
  if (action.new_active_page >= 0) SetActivePage(action.new_active_page);
  ::SendMessageA(PageControl1, TCM_DELETEITEM, k, 0);
  std::erase_if(names_, [&item](const auto& entry) {
    return entry.first == item.TabSheet || entry.first == item.Memo;
  });
  scroll_when_shown_.erase(item.Memo);
  ::DestroyWindow(item.TabSheet);  // goes with its box and all its lines
  ShowActivePage();
}

}  // namespace taldrum
