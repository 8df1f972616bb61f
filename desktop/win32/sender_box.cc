#include "desktop/win32/sender_box.h"

#include <commctrl.h>

#include <algorithm>

#include "desktop/form_description.h"

namespace taldrum {

namespace {

const char kBoxClass[] = "TSenderBox";
const char kPageClass[] = "TSenderPage";
constexpr COLORREF kMatchBackground = RGB(255, 255, 0);
constexpr COLORREF kMatchText = RGB(0, 0, 0);

}  // namespace

// SenderBox -------------------------------------------------------------------------------------

SenderBox::SenderBox(SenderTabs& tabs, int index, HWND parent, HFONT font)
    : tabs_(tabs), index_(index), font_(font) {
  // No background: painted whole, through a bitmap.
  RegisterWindowClass(kBoxClass, &OwnerProc<SenderBox>, IDC_IBEAM, false, CS_DBLCLKS);
  window_ = MakeOwnedWindow(kBoxClass, WS_EX_CLIENTEDGE,
                            WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP, parent, this);
  HDC dc = ::GetDC(window_);
  HGDIOBJ old = ::SelectObject(dc, font_);
  TEXTMETRICA metrics{};
  ::GetTextMetricsA(dc, &metrics);
  ::SelectObject(dc, old);
  ::ReleaseDC(window_, dc);
  row_height_ = std::max(1, static_cast<int>(metrics.tmHeight));
}

SenderBox::~SenderBox() { DestroyOwnedWindow(window_); }

void SenderBox::Refresh() {
  LayOut();
  ::InvalidateRect(window_, nullptr, FALSE);
}

void SenderBox::LayOut() {
  const TTabContentItem& item = tabs_.Record(index_);
  RECT client;
  ::GetClientRect(window_, &client);
  // One device context for all the lines measured now.
  HDC dc = ::GetDC(window_);
  HGDIOBJ old = ::SelectObject(dc, font_);
  const BoxLayout& layout = geometry_.LayOut(
      item.Lines, item.View, client.right, client.bottom, row_height_,
      [dc](const std::string& line, int width) {
        return static_cast<int>(WrapRows(line, width, [dc](std::string_view text, int width) {
                                  INT fit = 0;
                                  SIZE size{};
                                  ::GetTextExtentExPointA(dc, text.data(),
                                                          static_cast<int>(text.size()), width,
                                                          &fit, nullptr, &size);
                                  return static_cast<size_t>(std::max(0, fit));
                                }).size());
      });
  ::SelectObject(dc, old);
  ::ReleaseDC(window_, dc);
  tabs_.BoxShown(index_, layout.top_line, layout.min_bottom);

  const BoxScrollRange range = geometry_.ScrollRange(item.Lines, item.View);
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
  if (!range.empty) {
    info.nMin = range.min;
    // Win32's range runs to the top of the last page, a page below the newest bottom line.
    info.nMax = range.min >= range.max ? range.min : range.max + range.page - 1;
    info.nPage = static_cast<UINT>(range.page);
    info.nPos = range.position;
  }
  // Redrawn only when it moved: a refresh many times a second mostly leaves it where it was.
  if (info.nMin != bar_.nMin || info.nMax != bar_.nMax || info.nPage != bar_.nPage ||
      info.nPos != bar_.nPos) {
    ::SetScrollInfo(window_, SB_VERT, &info, TRUE);
    bar_ = info;
  }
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
  for (const BoxLayout::Placed& placed : geometry_.Layout().lines) {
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
    for (const WrappedRow& row : WrapRows(text, geometry_.TextWidth(), fit)) {
      // The row in up to three runs: before the match, the match, after it.
      size_t cuts[4] = {row.offset, row.offset, row.offset + row.length, row.offset + row.length};
      if (match.line == placed.line) {
        cuts[1] = std::clamp(match.offset, row.offset, row.offset + row.length);
        cuts[2] = std::clamp(match.offset + match.length, row.offset, row.offset + row.length);
      }
      int x = kBoxTextMargin;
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

// Drawn into a bitmap first, so a box refreshed many times a second does not flicker.
void SenderBox::PaintBuffered() {
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(window_, &paint);
  RECT client;
  ::GetClientRect(window_, &client);
  HDC memory = ::CreateCompatibleDC(dc);
  HBITMAP bitmap =
      ::CreateCompatibleBitmap(dc, std::max(1L, client.right), std::max(1L, client.bottom));
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  Paint(memory, client);
  ::BitBlt(dc, 0, 0, client.right, client.bottom, memory, 0, 0, SRCCOPY);
  ::SelectObject(memory, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::EndPaint(window_, &paint);
}

void SenderBox::Scroll(int request) {
  switch (request) {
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
      tabs_.ScrollBox(index_, tabs_.Record(index_).Lines.First() + info.nTrackPos);
      break;
    }
  }
}

void SenderBox::Mouse(UINT message, WPARAM w, LPARAM l) {
  const int64_t line = geometry_.LineAt(static_cast<short>(HIWORD(l)));
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      ::SetFocus(window_);
      ::SetCapture(window_);
      selecting_ = true;
      if (line >= 0) tabs_.SelectLines(index_, line, (w & MK_SHIFT) != 0);
      break;
    case WM_MOUSEMOVE:
      if (selecting_ && line >= 0) tabs_.SelectLines(index_, line, true);
      break;
    case WM_LBUTTONUP:
      selecting_ = false;
      ::ReleaseCapture();
      break;
  }
}

LRESULT SenderBox::HandleMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (window_ == nullptr) window_ = window;  // still in CreateWindowEx
  switch (message) {
    case WM_PAINT:
      PaintBuffered();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SIZE:
      Refresh();
      return 0;
    case WM_VSCROLL:
      Scroll(LOWORD(w));
      return 0;
    case WM_MOUSEWHEEL: {
      const int64_t lines = WheelScrollLines(GET_WHEEL_DELTA_WPARAM(w));
      if (lines != 0) tabs_.ScrollBoxBy(index_, lines);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
      Mouse(message, w, l);
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      return 0;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS;
    case WM_KEYDOWN:
      // Keys that reach the box past the window's own loop (a modal loop's, say).
      if (tabs_.KeyDown(KeyOf(static_cast<UINT>(w)), ::GetKeyState(VK_CONTROL) < 0,
                        ::GetKeyState(VK_SHIFT) < 0, KeyPlace::kSenderBox)) {
        return 0;
      }
      break;
    case WM_CONTEXTMENU:
      ShowContextMenu(l);
      return 0;
  }
  return ::DefWindowProcA(window_, message, w, l);
}

// SenderPage ------------------------------------------------------------------------------------

SenderPage::SenderPage(SenderTabs& tabs, int index, HWND tab_control, HFONT font,
                       ControlNames& names)
    : tabs_(tabs), index_(index), font_(font) {
  RegisterWindowClass(kPageClass, &OwnerProc<SenderPage>, IDC_ARROW, true);
  window_ = MakeOwnedWindow(kPageClass, WS_EX_CONTROLPARENT,
                            WS_CHILD | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, tab_control, this);
  try {
    names.Add(window_, SenderPageName(index));
    box_ = std::make_unique<SenderBox>(tabs, index, window_, font);
    names.Add(box_->Handle(), SenderBoxName(index));
    find_ = MakeControl(names, font, FindBoxName(index), "EDIT", "",
                        WS_CHILD | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, window_, {});
    result_ = MakeControl(names, font, FindResultName(index), "STATIC", "",
                          WS_CHILD | SS_LEFT | SS_NOPREFIX, 0, window_, {});
  } catch (...) {
    names.Forget(window_);
    box_.reset();
    DestroyOwnedWindow(window_);
    throw;
  }
}

SenderPage::~SenderPage() {
  box_.reset();
  DestroyOwnedWindow(window_);
}

void SenderPage::ShowFindBar(bool visible) {
  ::ShowWindow(find_, visible ? SW_SHOW : SW_HIDE);
  ::ShowWindow(result_, visible ? SW_SHOW : SW_HIDE);
  if (!visible) ::SetWindowTextA(result_, "");
  LayOut();
  if (visible) {
    ::SetFocus(find_);
    ::SendMessageA(find_, EM_SETSEL, 0, -1);
  }
}

void SenderPage::SetResult(const std::string& text) { SetLabelCaption(result_, font_, text); }

void SenderPage::LayOut() {
  RECT client;
  ::GetClientRect(window_, &client);
  const bool find_visible = (::GetWindowLongA(find_, GWL_STYLE) & WS_VISIBLE) != 0;
  const SenderPageLayout layout = PlaceSenderPage(client.right, client.bottom, find_visible);
  PlaceWindow(box_->Handle(), layout.box);
  PlaceWindow(find_, layout.find);
  MoveWindowTo(result_, layout.find_result.left, layout.find_result.top);
}

LRESULT SenderPage::HandleMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (find_ != nullptr && message == WM_SIZE) {
    LayOut();
    return 0;
  }
  if (find_ != nullptr && message == WM_COMMAND && reinterpret_cast<HWND>(l) == find_ &&
      HIWORD(w) == EN_CHANGE) {
    tabs_.FindTermChanged(index_, WindowText(find_));
    return 0;
  }
  return ::DefWindowProcA(window, message, w, l);
}

}  // namespace taldrum
