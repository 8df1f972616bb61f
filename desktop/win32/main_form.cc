#include "desktop/win32/main_form.h"

#include <commctrl.h>

#include <algorithm>
#include <climits>

#include "core/error.h"
#include "core/platform.h"

namespace taldrum {

TForm1* Form1 = nullptr;

namespace {

const char kFormClass[] = "TForm1";
const char kPageClass[] = "TTabSheet";
const char kBoxClass[] = "TSenderBox";

constexpr int kSaveButtonId = 102;  // not IDOK: Enter in a text box sends IDOK
constexpr UINT_PTR kFlushTimer = 1;
constexpr UINT_PTR kClockTimer = 2;
constexpr UINT kFlushMessage = WM_APP + 1;
constexpr UINT kDestroyClosedMessage = WM_APP + 2;
constexpr int kTextMargin = 2;  // between a sender box's edge and its text
constexpr COLORREF kMatchBackground = RGB(255, 255, 0);
constexpr COLORREF kMatchText = RGB(0, 0, 0);

HINSTANCE Instance() { return ::GetModuleHandleA(nullptr); }

TRect ToTRect(const RECT& rect) { return {rect.left, rect.top, rect.right, rect.bottom}; }
RECT ToRect(const TRect& rect) { return {rect.Left, rect.Top, rect.Right, rect.Bottom}; }

[[noreturn]] void ThrowLastError() {
  throw Error(SystemErrorText(static_cast<int>(::GetLastError())));
}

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

void Place(HWND window, const Bounds& b) { ::MoveWindow(window, b.left, b.top, b.width, b.height, TRUE); }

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

Key KeyOf(UINT key) {
  switch (key) {
    case 'F': return Key::kF;
    case VK_F3: return Key::kF3;
    case 'W': return Key::kW;
    case 'A': return Key::kA;
    case 'C': return Key::kC;
    case VK_ESCAPE: return Key::kEscape;
    case VK_RETURN: return Key::kEnter;
    case VK_UP: return Key::kUp;
    case VK_DOWN: return Key::kDown;
    case VK_PRIOR: return Key::kPageUp;
    case VK_NEXT: return Key::kPageDown;
    case VK_HOME: return Key::kHome;
    case VK_END: return Key::kEnd;
    default: return Key::kOther;
  }
}

bool Pressed(int key) { return (::GetKeyState(key) & 0x8000) != 0; }

void RegisterClasses(WNDPROC form_proc, WNDPROC page_proc, WNDPROC box_proc) {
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
    WNDCLASSA box = form;
    box.lpfnWndProc = box_proc;
    box.lpszClassName = kBoxClass;
    box.hCursor = ::LoadCursorA(nullptr, IDC_IBEAM);
    box.hbrBackground = nullptr;  // painted whole, through a bitmap
    box.style = CS_DBLCLKS;
    return ::RegisterClassA(&form) != 0 && ::RegisterClassA(&page) != 0 &&
           ::RegisterClassA(&box) != 0;
  }();
  if (!registered) ThrowLastError();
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

void ShowExceptionBox(const std::string& message) {
  HWND owner = Form1 != nullptr && ::IsWindowVisible(Form1->Handle) ? Form1->Handle : nullptr;
  const std::string title(kFormTitle);
  ::MessageBoxA(owner, ErrorBoxText(message).c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

void DispatchThreadMessage(MSG& message) {
  if (Form1 != nullptr && message.message == WM_KEYDOWN &&
      ::IsChild(Form1->Handle, message.hwnd) && Form1->KeyDown(static_cast<UINT>(message.wParam),
                                                               message.hwnd)) {
    return;
  }
  if (Form1 != nullptr && ::IsDialogMessageA(Form1->Handle, &message)) return;
  ::TranslateMessage(&message);
  ::DispatchMessageA(&message);
}

void InitControls() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TAB_CLASSES | ICC_BAR_CLASSES};
  ::InitCommonControlsEx(&controls);
}

// SenderBox -------------------------------------------------------------------------------------

SenderBox::SenderBox(SenderTabs& tabs, int index, HWND parent, HFONT font)
    : tabs_(tabs), index_(index), font_(font) {
  window_ = ::CreateWindowExA(WS_EX_CLIENTEDGE, kBoxClass, "",
                              WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP, 0, 0, 0, 0, parent,
                              nullptr, Instance(), this);
  if (window_ == nullptr) ThrowLastError();
  HDC dc = ::GetDC(window_);
  HGDIOBJ old = ::SelectObject(dc, font_);
  TEXTMETRICA metrics{};
  ::GetTextMetricsA(dc, &metrics);
  ::SelectObject(dc, old);
  ::ReleaseDC(window_, dc);
  row_height_ = std::max(1, static_cast<int>(metrics.tmHeight));
}

SenderBox::~SenderBox() {
  if (::IsWindow(window_)) {
    ::SetWindowLongPtrA(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
}

void SenderBox::Refresh() {
  LayOut();
  ::InvalidateRect(window_, nullptr, FALSE);
}

int SenderBox::LineHeight(int64_t line) {
  const auto cached = heights_.find(line);
  if (cached != heights_.end()) return cached->second;
  HDC dc = ::GetDC(window_);
  HGDIOBJ old = ::SelectObject(dc, font_);
  const std::vector<WrappedRow> rows =
      WrapRows(tabs_.Record(index_).Lines.Line(line), heights_width_,
               [dc](std::string_view text, int width) {
                 INT fit = 0;
                 SIZE size{};
                 ::GetTextExtentExPointA(dc, text.data(), static_cast<int>(text.size()), width,
                                         &fit, nullptr, &size);
                 return static_cast<size_t>(std::max(0, fit));
               });
  ::SelectObject(dc, old);
  ::ReleaseDC(window_, dc);
  const int height = static_cast<int>(rows.size()) * row_height_;
  heights_[line] = height;
  return height;
}

void SenderBox::LayOut() {
  const TTabContentItem& item = tabs_.Record(index_);
  const TabLines& lines = item.Lines;
  RECT client;
  ::GetClientRect(window_, &client);
  const int width = std::max(1, static_cast<int>(client.right) - 2 * kTextMargin);
  if (width != heights_width_) {
    heights_.clear();
    heights_width_ = width;
  }
  heights_.erase(heights_.begin(), heights_.lower_bound(lines.First()));
  layout_ = LayOutBox(lines, item.View.BottomLine(lines), item.View.Following(), client.bottom,
                      [this](int64_t line) { return LineHeight(line); });
  tabs_.BoxShown(index_, layout_.top_line, layout_.min_bottom);

  // The thumb's position is the bottom line, from the lowest one that fills the box to the newest.
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
  if (!lines.empty() && !layout_.lines.empty()) {
    const int64_t first = lines.First();
    const int64_t bottom =
        std::clamp(item.View.BottomLine(lines), layout_.min_bottom, lines.End() - 1);
    const int page = static_cast<int>(std::max<int64_t>(1, bottom - layout_.top_line + 1));
    info.nMin = static_cast<int>(layout_.min_bottom - first);
    info.nMax = static_cast<int>(lines.End() - 1 - first) + page - 1;
    info.nPage = static_cast<UINT>(page);
    info.nPos = static_cast<int>(bottom - first);
    if (layout_.min_bottom >= lines.End() - 1) info.nMax = info.nMin;  // nothing to scroll
  }
  ::SetScrollInfo(window_, SB_VERT, &info, TRUE);
}

int64_t SenderBox::LineAt(int y) const {
  for (const BoxLayout::Placed& placed : layout_.lines) {
    if (y < placed.top + placed.height) return placed.line;
  }
  return layout_.lines.empty() ? -1 : layout_.lines.back().line;
}

void SenderBox::Paint(HDC dc, const RECT& client) {
  ::FillRect(dc, &client, ::GetSysColorBrush(COLOR_WINDOW));
  ::SelectObject(dc, font_);
  ::SetBkMode(dc, OPAQUE);
  const TTabContentItem& item = tabs_.Record(index_);
  const TabLines& lines = item.Lines;
  const auto selection = item.View.Selection(lines);
  const FindMatch match = item.View.Match(lines);
  auto fit = [dc](std::string_view text, int width) {
    INT count = 0;
    SIZE size{};
    ::GetTextExtentExPointA(dc, text.data(), static_cast<int>(text.size()), width, &count, nullptr,
                            &size);
    return static_cast<size_t>(std::max(0, count));
  };
  for (const BoxLayout::Placed& placed : layout_.lines) {
    if (placed.line < lines.First() || placed.line >= lines.End()) continue;
    const std::string& text = lines.Line(placed.line);
    const bool selected =
        selection && placed.line >= selection->first && placed.line <= selection->second;
    const COLORREF back = ::GetSysColor(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW);
    const COLORREF fore = ::GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT);
    if (selected) {
      RECT area{0, placed.top, client.right, placed.top + placed.height};
      HBRUSH brush = ::CreateSolidBrush(back);
      ::FillRect(dc, &area, brush);
      ::DeleteObject(brush);
    }
    int y = placed.top;
    for (const WrappedRow& row : WrapRows(text, heights_width_, fit)) {
      // The row in up to three runs: before the match, the match, after it.
      size_t cuts[4] = {row.offset, row.offset, row.offset + row.length, row.offset + row.length};
      if (match.line == placed.line) {
        cuts[1] = std::clamp(match.offset, row.offset, row.offset + row.length);
        cuts[2] = std::clamp(match.offset + match.length, row.offset, row.offset + row.length);
      }
      int x = kTextMargin;
      for (int run = 0; run < 3; ++run) {
        const size_t begin = cuts[run];
        const size_t end = run == 0 ? cuts[1] : run == 1 ? cuts[2] : cuts[3];
        if (end <= begin) continue;
        const bool found = run == 1 && match.line == placed.line;
        ::SetBkColor(dc, found ? kMatchBackground : back);
        ::SetTextColor(dc, found ? kMatchText : fore);
        ::TextOutA(dc, x, y, text.data() + begin, static_cast<int>(end - begin));
        SIZE size{};
        ::GetTextExtentPoint32A(dc, text.data() + begin, static_cast<int>(end - begin), &size);
        x += size.cx;
      }
      y += row_height_;
    }
  }
}

void SenderBox::ShowContextMenu(LPARAM where) {
  POINT at{static_cast<short>(LOWORD(where)), static_cast<short>(HIWORD(where))};
  if (where == -1) {  // from the keyboard: at the box's corner
    at = {4, 4};
    ::ClientToScreen(window_, &at);
  }
  HMENU menu = ::CreatePopupMenu();
  const std::vector<MenuEntry> entries = tabs_.ContextMenu(index_);
  for (size_t i = 0; i < entries.size(); ++i) {
    ::AppendMenuA(menu, MF_STRING | (entries[i].enabled ? 0 : MF_GRAYED), i + 1,
                  entries[i].text.c_str());
  }
  const int chosen = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x,
                                      at.y, 0, window_, nullptr);
  ::DestroyMenu(menu);
  if (chosen > 0) tabs_.Run(entries[static_cast<size_t>(chosen - 1)].command, index_);
}

LRESULT CALLBACK SenderBox::WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* box = static_cast<SenderBox*>(reinterpret_cast<CREATESTRUCTA*>(l)->lpCreateParams);
    box->window_ = window;
    ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(box));
  }
  auto* box = reinterpret_cast<SenderBox*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  if (box == nullptr) return ::DefWindowProcA(window, message, w, l);
  try {
    return box->HandleMessage(message, w, l);
  } catch (const std::exception& error) {
    ShowExceptionBox(error.what());
    return 0;
  }
}

LRESULT SenderBox::HandleMessage(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(window_, &paint);
      RECT client;
      ::GetClientRect(window_, &client);
      // Drawn into a bitmap first, so a box refreshed many times a second does not flicker.
      HDC memory = ::CreateCompatibleDC(dc);
      HBITMAP bitmap = ::CreateCompatibleBitmap(dc, std::max(1L, client.right),
                                                std::max(1L, client.bottom));
      HGDIOBJ old = ::SelectObject(memory, bitmap);
      Paint(memory, client);
      ::BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
      ::SelectObject(memory, old);
      ::DeleteObject(bitmap);
      ::DeleteDC(memory);
      ::EndPaint(window_, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
      LayOut();
      ::InvalidateRect(window_, nullptr, FALSE);
      return 0;
    case WM_VSCROLL: {
      const TabLines& lines = tabs_.Record(index_).Lines;
      switch (LOWORD(w)) {
        case SB_LINEUP: tabs_.Run(TabCommand::kLineUp, index_); break;
        case SB_LINEDOWN: tabs_.Run(TabCommand::kLineDown, index_); break;
        case SB_PAGEUP: tabs_.Run(TabCommand::kPageUp, index_); break;
        case SB_PAGEDOWN: tabs_.Run(TabCommand::kPageDown, index_); break;
        case SB_TOP: tabs_.Run(TabCommand::kTop, index_); break;
        case SB_BOTTOM: tabs_.Run(TabCommand::kBottom, index_); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: {
          SCROLLINFO info{};
          info.cbSize = sizeof info;
          info.fMask = SIF_TRACKPOS;
          ::GetScrollInfo(window_, SB_VERT, &info);
          tabs_.ScrollBox(index_, lines.First() + info.nTrackPos);
          break;
        }
      }
      return 0;
    }
    case WM_MOUSEWHEEL: {
      const int notches = GET_WHEEL_DELTA_WPARAM(w) / WHEEL_DELTA;
      if (notches != 0) tabs_.ScrollBoxBy(index_, -3 * notches);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      ::SetFocus(window_);
      ::SetCapture(window_);
      selecting_ = true;
      const int64_t line = LineAt(static_cast<short>(HIWORD(l)));
      if (line >= 0) tabs_.SelectLines(index_, line, (w & MK_SHIFT) != 0);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (selecting_) {
        const int64_t line = LineAt(static_cast<short>(HIWORD(l)));
        if (line >= 0) tabs_.SelectLines(index_, line, true);
      }
      return 0;
    case WM_LBUTTONUP:
      selecting_ = false;
      ::ReleaseCapture();
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS;
    case WM_KEYDOWN:
      // Keys that reach the box past the window's own loop (a modal loop's, say).
      if (Form1 != nullptr && Form1->KeyDown(static_cast<UINT>(w), window_)) return 0;
      break;
    case WM_CONTEXTMENU:
      ShowContextMenu(l);
      return 0;
  }
  return ::DefWindowProcA(window_, message, w, l);
}

// TForm1 ----------------------------------------------------------------------------------------

struct TForm1::SenderPage {
  HWND page = nullptr;
  std::unique_ptr<SenderBox> box;
  HWND find = nullptr;
  HWND result = nullptr;
};

TForm1::TForm1(std::string directory)
    : logic_(std::move(directory)),
      tabs_(*this, [this](std::string_view key, std::string_view default_value) {
        return logic_.GetLang(key, default_value);
      }) {
  tabs_.line_end = "\r\n";
  RegisterClasses(&FormProc, &PageProc, &SenderBox::WindowProc);
  const std::string face(kFormFont);
  font_.reset(::CreateFontA(-kFormFontPixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                            DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                            DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str()));
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  ::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  status_font_.reset(::CreateFontIndirectA(&metrics.lfStatusFont));

  RECT outer{0, 0, kFormClientWidth, kFormClientHeight};
  ::AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
  const std::string title(kFormTitle);
  Handle = ::CreateWindowExA(0, kFormClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                             CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                             outer.bottom - outer.top, nullptr, nullptr, Instance(), this);
  if (Handle == nullptr) ThrowLastError();
  BuildControls();
  LayOut();
  LayOutPage(TabSheet_Settings);  // its size came before its controls
  ShowActivePage();
  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
  if (Form1 == this) Form1 = nullptr;
  ::SetWindowLongPtrA(Handle, GWLP_USERDATA, 0);
  sender_pages_.clear();
  closing_.clear();
  ::DestroyWindow(Handle);
}

void TForm1::BuildControls() {
  for (const ControlDescription& d : MainFormControls()) {
    const std::string caption(d.caption);
    HWND parent = d.parent.empty() ? Handle : Control(d.parent);
    switch (d.kind) {
      case ControlKind::kPageControl:
        // Its pages are its children, so it is a container for the dialog keys; Tab among the
        // window's controls is the window's own (TabStops), which puts the tab control first.
        PageControl1 = MakeControl(d.name, WC_TABCONTROLA, "",
                                   WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_CLIPCHILDREN |
                                       WS_CLIPSIBLINGS,
                                   WS_EX_CONTROLPARENT, parent, d.bounds);
        ::SetWindowSubclass(PageControl1, &PageControlProc, 0, reinterpret_cast<DWORD_PTR>(this));
        break;
      case ControlKind::kStatusBar: {
        StatusBar1 = MakeControl(
            d.name, STATUSCLASSNAMEA, "",
            WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP | CCS_NORESIZE | CCS_NOPARENTALIGN, 0, parent,
            d.bounds);
        ::SendMessageA(StatusBar1, WM_SETFONT, reinterpret_cast<WPARAM>(status_font_.get()), FALSE);
        int parts[2] = {kStatusPanel0DesignWidth, -1};
        ::SendMessageA(StatusBar1, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(parts));
        ::SendMessageA(StatusBar1, SB_SETTEXTA, 0 | SBT_OWNERDRAW, 0);
        break;
      }
      case ControlKind::kTabSheet:
        TabSheet_Settings = MakePage(std::string(d.name), caption);
        break;
      case ControlKind::kLabel: {
        HWND label = MakeControl(d.name, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                                 0, parent, d.bounds);
        SetLabelCaption(label, caption);
        break;
      }
      case ControlKind::kEdit:
        MakeControl(d.name, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
                    WS_EX_CLIENTEDGE, parent, d.bounds);
        break;
      case ControlKind::kComboBox: {
        // The height given is that of the dropped-down list; the closed box takes the height of
        // its text field.
        Bounds list = d.bounds;
        list.height += 8 * kComboItemHeight + 2;
        HWND combo = MakeControl(
            d.name, "COMBOBOX", "",
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, 0,
            parent, list);
        ::SendMessageA(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), 15);
        ::SendMessageA(combo, CB_SETITEMHEIGHT, 0, kComboItemHeight);
        break;
      }
      case ControlKind::kMemo: {
        HWND memo = MakeControl(d.name, "EDIT", "",
                                WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE |
                                    ES_WANTRETURN | ES_AUTOVSCROLL,
                                WS_EX_CLIENTEDGE, parent, d.bounds);
        ::SendMessageA(memo, EM_SETLIMITTEXT, 0, 0);
        break;
      }
      case ControlKind::kButton: {
        HWND button = MakeControl(d.name, "BUTTON", caption.c_str(),
                                  WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, parent,
                                  d.bounds);
        ::SetWindowLongPtrA(button, GWLP_ID, kSaveButtonId);
        break;
      }
      case ControlKind::kSenderBox:
        break;  // made with each sender's page
    }
  }
  Label_Port = Control("Label_Port");
  Label_Buffer = Control("Label_Buffer");
  Label_FileNameFormat = Control("Label_FileNameFormat");
  Label_Lang = Control("Label_Lang");
  Label_FileNameNow = Control("Label_FileNameNow");
  Edit_Port = Control("Edit_Port");
  Edit_Buffer = Control("Edit_Buffer");
  Edit_FileNameFormat = Control("Edit_FileNameFormat");
  ComboBox_Lang = Control("ComboBox_Lang");
  Label_OnlySubstrings = Control("Label_OnlySubstrings");
  Label_IgnoreSubstrings = Control("Label_IgnoreSubstrings");
  Memo_OnlySubstrings = Control("Memo_OnlySubstrings");
  Memo_IgnoreSubstrings = Control("Memo_IgnoreSubstrings");
  Button_SaveSettings = Control("Button_SaveSettings");
}

void TForm1::FormCreate() {
  Form1 = this;
  tabs_.InstallHook();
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
  ::SetFocus(PageControl1);  // first in the tab order
  // The file name of a pattern that names seconds moves on while the page is shown.
  ::SetTimer(Handle, kClockTimer, 1000, nullptr);
}

void TForm1::FormShow() {
  logic_.FormShow(*this);
  ShowFileNameNow();
}

void TForm1::ShowFileNameNow() {
  if (ActivePage() != 0) return;
  SetLabelCaption(Label_FileNameNow, logic_.FileNameNowText(WindowText(Edit_FileNameFormat)));
}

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
      info->ptMinTrackSize = {kFormMinWidth, kFormMinHeight};
      return 0;
    }
    case WM_SIZE:
      LayOut();
      return 0;
    case WM_TIMER:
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
    case WM_COMMAND: {
      auto control = reinterpret_cast<HWND>(l);
      if (control == Button_SaveSettings && HIWORD(w) == BN_CLICKED) {
        Guarded([this] { Button_SaveSettingsClick(); });
      } else if (control == Edit_FileNameFormat && HIWORD(w) == EN_CHANGE) {
        Guarded([this] { ShowFileNameNow(); });
      } else if (HIWORD(w) == EN_CHANGE) {
        for (const auto& [index, sender] : sender_pages_) {
          if (sender->find != control) continue;
          const int record = index;
          Guarded([&] { tabs_.FindTermChanged(record, WindowText(control)); });
          break;
        }
      } else {
        return false;
      }
      result = 0;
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

// Keyboard --------------------------------------------------------------------------------------

std::vector<HWND> TForm1::TabStops() const {
  std::vector<HWND> stops = {PageControl1};
  const int active = ActivePage();
  if (active == 0) {
    for (std::string_view name : FormTabOrder()) {
      if (name != "PageControl1") stops.push_back(Control(name));
    }
    return stops;
  }
  const int index = tabs_.RecordOfPage(active);
  if (SenderBox* box = Box(index)) stops.push_back(box->Handle());
  if (HWND find = FindBox(index); find != nullptr && ::IsWindowVisible(find)) {
    stops.push_back(find);
  }
  return stops;
}

bool TForm1::KeyDown(UINT key, HWND focus) {
  if (Pressed(VK_MENU)) return false;
  const bool ctrl = Pressed(VK_CONTROL);
  const bool shift = Pressed(VK_SHIFT);
  // Tab moves among the tab stops here, the tab control among them, and never into a text box.
  if (key == VK_TAB && !ctrl) {
    const std::vector<HWND> stops = TabStops();
    // The stop that is the focus, or holds it (the language box's text field); the tab control
    // holds every page's controls but is a stop of its own.
    auto at = std::find(stops.begin(), stops.end(), focus);
    if (at == stops.end()) {
      at = std::find_if(stops.begin() + 1, stops.end(),
                        [focus](HWND stop) { return ::IsChild(stop, focus); });
    }
    const int count = static_cast<int>(stops.size());
    int next = at == stops.end() ? 0 : static_cast<int>(at - stops.begin()) + (shift ? -1 : 1);
    next = (next + count) % count;
    HWND target = stops[static_cast<size_t>(next)];
    ::SetFocus(target);
    if (::lstrcmpiA(ClassOf(target).c_str(), "Edit") == 0) {
      ::SendMessageA(target, EM_SETSEL, 0, -1);
    } else if (target == ComboBox_Lang) {
      ::SendMessageA(target, CB_SETEDITSEL, 0, MAKELPARAM(0, -1));
    }
    return true;
  }
  KeyPlace place = KeyPlace::kElsewhere;
  for (const auto& [index, sender] : sender_pages_) {
    if (focus == sender->box->Handle()) place = KeyPlace::kSenderBox;
    if (focus == sender->find) place = KeyPlace::kFindBox;
  }
  bool handled = false;
  Guarded([&] { handled = tabs_.KeyDown(KeyOf(key), ctrl, shift, place); });
  return handled;
}

// Controls --------------------------------------------------------------------------------------

HWND TForm1::MakeControl(std::string_view name, const char* window_class, const char* text,
                         DWORD style, DWORD ex_style, HWND parent, const Bounds& b) {
  HWND control = ::CreateWindowExA(ex_style, window_class, text, style, b.left, b.top, b.width,
                                   b.height, parent, nullptr, Instance(), nullptr);
  if (control == nullptr) ThrowLastError();
  ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), FALSE);
  names_.emplace_back(control, std::string(name));
  return control;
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
  if (page == nullptr) ThrowLastError();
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

void TForm1::Forget(HWND window) {
  std::erase_if(names_, [window](const auto& entry) {
    return entry.first == window || ::IsChild(window, entry.first);
  });
}

std::string TForm1::NameOf(HWND control) const {
  for (const auto& [window, name] : names_) {
    if (window == control) return name;
  }
  return "";
}

HWND TForm1::Control(std::string_view name) const {
  for (const auto& [window, control] : names_) {
    if (control == name) return window;
  }
  return nullptr;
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
  for (int i = 0; i < PageCount(); ++i) ::ShowWindow(Page(i), i == active ? SW_SHOW : SW_HIDE);
  if (const int index = tabs_.RecordOfPage(active); index >= 0) RefreshSenderBox(index);
  ShowFileNameNow();
}

void TForm1::LayOut() {
  if (PageControl1 == nullptr) return;  // still being made
  RECT client;
  ::GetClientRect(Handle, &client);
  const int width = client.right;
  const int height = client.bottom;
  const Bounds pages = PlaceControl(FormControl("PageControl1"), width, height);
  Place(PageControl1, pages);
  RECT display{0, 0, pages.width, pages.height};
  ::SendMessageA(PageControl1, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&display));
  for (int i = 0; i < PageCount(); ++i) {
    ::MoveWindow(Page(i), display.left, display.top, display.right - display.left,
                 display.bottom - display.top, TRUE);
  }
  if (StatusBar1 == nullptr) return;
  Place(StatusBar1, PlaceControl(FormControl("StatusBar1"), width, height));
  StatusBar1Resize();
}

void TForm1::LayOutPage(HWND page) {
  RECT client;
  ::GetClientRect(page, &client);
  if (page == TabSheet_Settings) {
    if (Button_SaveSettings == nullptr) return;  // still being made
    for (const ControlDescription& d : MainFormControls()) {
      if (d.parent != "TabSheet_Settings") continue;
      HWND control = Control(d.name);
      const Bounds placed = PlaceControl(d, client.right, client.bottom);
      if (d.kind == ControlKind::kLabel) {
        ::SetWindowPos(control, nullptr, placed.left, placed.top, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      } else if (d.kind == ControlKind::kComboBox) {
        ::SetWindowPos(control, nullptr, placed.left, placed.top, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      } else {
        Place(control, placed);
      }
    }
    return;
  }
  for (const auto& [index, sender] : sender_pages_) {
    if (sender->page != page) continue;
    const SenderPageLayout layout =
        PlaceSenderPage(client.right, client.bottom, tabs_.Record(index).FindVisible);
    Place(sender->box->Handle(), layout.box);
    Place(sender->find, layout.find);
    ::SetWindowPos(sender->result, nullptr, layout.find_result.left, layout.find_result.top, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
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

SenderBox* TForm1::Box(int index) const {
  const auto found = sender_pages_.find(index);
  return found == sender_pages_.end() ? nullptr : found->second->box.get();
}

HWND TForm1::FindBox(int index) const {
  const auto found = sender_pages_.find(index);
  return found == sender_pages_.end() ? nullptr : found->second->find;
}

HWND TForm1::FindResult(int index) const {
  const auto found = sender_pages_.find(index);
  return found == sender_pages_.end() ? nullptr : found->second->result;
}

void TForm1::PageControl1MouseUp(UINT button_message, int x, int y) {
  TCHITTESTINFO hit{};
  hit.pt = {x, y};
  const int page = static_cast<int>(
      ::SendMessageA(PageControl1, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
  tabs_.PageControlMouseUp(button_message == WM_MBUTTONUP, page);
}

void TForm1::AddSenderPage(int index) {
  auto sender = std::make_unique<SenderPage>();
  sender->page = MakePage(SenderPageName(index), tabs_.Record(index).Host);
  try {
    sender->box = std::make_unique<SenderBox>(tabs_, index, sender->page, font_.get());
    names_.emplace_back(sender->box->Handle(), SenderBoxName(index));
    sender->find = MakeControl(FindBoxName(index), "EDIT", "",
                               WS_CHILD | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                               sender->page, {});
    sender->result = MakeControl(FindResultName(index), "STATIC", "",
                                 WS_CHILD | SS_LEFT | SS_NOPREFIX, 0, sender->page, {});
  } catch (...) {
    ::SendMessageA(PageControl1, TCM_DELETEITEM, PageCount() - 1, 0);
    Forget(sender->page);
    sender->box.reset();
    ::DestroyWindow(sender->page);
    throw;
  }
  HWND page = sender->page;
  sender_pages_[index] = std::move(sender);
  LayOutPage(page);
}

void TForm1::RemoveSenderPage(int index, int page) {
  const auto found = sender_pages_.find(index);
  if (found == sender_pages_.end()) return;
  ::SendMessageA(PageControl1, TCM_DELETEITEM, page, 0);
  Forget(found->second->page);
  ::ShowWindow(found->second->page, SW_HIDE);
  // With its box and all its lines, once the message that closes it is over: a key or the menu
  // of that very box.
  closing_.push_back(std::move(found->second));
  sender_pages_.erase(found);
  ::PostMessageA(Handle, kDestroyClosedMessage, 0, 0);
  ShowActivePage();
}

void TForm1::RefreshSenderBox(int index) {
  SenderBox* box = Box(index);
  if (box != nullptr && ::IsWindowVisible(box->Handle())) box->Refresh();
}

void TForm1::ShowFindBar(int index, bool visible) {
  const auto found = sender_pages_.find(index);
  if (found == sender_pages_.end()) return;
  SenderPage& sender = *found->second;
  ::ShowWindow(sender.find, visible ? SW_SHOW : SW_HIDE);
  ::ShowWindow(sender.result, visible ? SW_SHOW : SW_HIDE);
  if (!visible) ::SetWindowTextA(sender.result, "");
  LayOutPage(sender.page);
  if (visible) {
    ::SetFocus(sender.find);
    ::SendMessageA(sender.find, EM_SETSEL, 0, -1);
  }
}

void TForm1::SetFindResult(int index, const std::string& text) {
  if (HWND result = FindResult(index)) SetLabelCaption(result, text);
}

void TForm1::FocusSenderBox(int index) {
  if (SenderBox* box = Box(index)) ::SetFocus(box->Handle());
}

void TForm1::CopyToClipboard(const std::string& text) {
  if (!::OpenClipboard(Handle)) return;
  ::EmptyClipboard();
  if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, text.size() + 1)) {
    char* bytes = static_cast<char*>(::GlobalLock(memory));
    std::copy(text.begin(), text.end(), bytes);
    bytes[text.size()] = '\0';
    ::GlobalUnlock(memory);
    if (::SetClipboardData(CF_TEXT, memory) == nullptr) ::GlobalFree(memory);
  }
  ::CloseClipboard();
}

void TForm1::ShowCounts(const std::string& text) {
  ::SendMessageA(StatusBar1, SB_SETTEXTA, 1, reinterpret_cast<LPARAM>(text.c_str()));
}

void TForm1::ScheduleFlush(std::chrono::milliseconds delay) {
  if (delay.count() == 0) {
    ::PostMessageA(Handle, kFlushMessage, 0, 0);
  } else {
    ::SetTimer(Handle, kFlushTimer, static_cast<UINT>(delay.count()), nullptr);
  }
}

}  // namespace taldrum
