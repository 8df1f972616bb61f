#include "desktop/win32/sender_box.h"

#include <commctrl.h>

#include <algorithm>

#include "desktop/form_description.h"

namespace taldrum {

namespace {

const char kBoxClass[] = "TSenderBox";
const char kPageClass[] = "TSenderPage";
constexpr int kTextMargin = 2;  // between a sender box's edge and its text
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

int SenderBox::LineHeight(int64_t line) {
  const auto cached = heights_.find(line);
  if (cached != heights_.end()) return cached->second;
  const std::vector<WrappedRow> rows =
      WrapRows(tabs_.Record(index_).Lines.Line(line), heights_width_,
               [this](std::string_view text, int width) {
                 INT fit = 0;
                 SIZE size{};
                 ::GetTextExtentExPointA(measure_dc_, text.data(), static_cast<int>(text.size()),
                                         width, &fit, nullptr, &size);
                 return static_cast<size_t>(std::max(0, fit));
               });
  return heights_[line] = static_cast<int>(rows.size()) * row_height_;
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
  // One device context for all the lines measured now.
  measure_dc_ = ::GetDC(window_);
  HGDIOBJ old = ::SelectObject(measure_dc_, font_);
  layout_ = LayOutBox(lines, item.View.BottomLine(lines), item.View.Following(), client.bottom,
                      [this](int64_t line) { return LineHeight(line); });
  ::SelectObject(measure_dc_, old);
  ::ReleaseDC(window_, measure_dc_);
  measure_dc_ = nullptr;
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
  // Redrawn only when it moved: a refresh many times a second mostly leaves it where it was.
  if (info.nMin != bar_.nMin || info.nMax != bar_.nMax || info.nPage != bar_.nPage ||
      info.nPos != bar_.nPos) {
    ::SetScrollInfo(window_, SB_VERT, &info, TRUE);
    bar_ = info;
  }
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
  const int64_t line = LineAt(static_cast<short>(HIWORD(l)));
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
      const int notches = GET_WHEEL_DELTA_WPARAM(w) / WHEEL_DELTA;
      if (notches != 0) tabs_.ScrollBoxBy(index_, -3 * notches);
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

// SenderPages -----------------------------------------------------------------------------------

SenderPages::SenderPages(TabPages& pages, ControlNames& names, std::function<void()> on_page_change)
    : pages_(pages), names_(names), on_page_change_(std::move(on_page_change)) {}

void SenderPages::Attach(SenderTabs& tabs, HWND form, HWND status_bar, HFONT font) {
  tabs_ = &tabs;
  form_ = form;
  status_bar_ = status_bar;
  font_ = font;
}

SenderPage* SenderPages::Sender(int index) const {
  const auto found = open_.find(index);
  return found == open_.end() ? nullptr : found->second.get();
}

void SenderPages::AddSenderPage(int index) {
  auto sender = std::make_unique<SenderPage>(*tabs_, index, pages_.Control(), font_, names_);
  pages_.Add(sender->Handle(), tabs_->Record(index).Host);
  open_[index] = std::move(sender);
  on_page_change_();  // places the new page too
}

void SenderPages::RemoveSenderPage(int index, int page) {
  const auto found = open_.find(index);
  if (found == open_.end()) return;
  pages_.Remove(page);
  names_.Forget(found->second->Handle());
  ::ShowWindow(found->second->Handle(), SW_HIDE);
  // With its box and all its lines, once the message that closes it is over: a key or the menu
  // of that very box.
  closing_.push_back(std::move(found->second));
  open_.erase(found);
  ::PostMessageA(form_, kDestroyClosedMessage, 0, 0);
  on_page_change_();
}

void SenderPages::SetActivePage(int page) {
  pages_.SetActive(page);
  on_page_change_();
}

void SenderPages::RefreshSenderBox(int index) {
  SenderPage* sender = Sender(index);
  if (sender != nullptr && ::IsWindowVisible(sender->Box().Handle())) sender->Box().Refresh();
}

void SenderPages::ShowFindBar(int index, bool visible) {
  if (SenderPage* sender = Sender(index)) sender->ShowFindBar(visible);
}

void SenderPages::SetFindResult(int index, const std::string& text) {
  if (SenderPage* sender = Sender(index)) sender->SetResult(text);
}

void SenderPages::FocusSenderBox(int index) {
  if (SenderPage* sender = Sender(index)) ::SetFocus(sender->Box().Handle());
}

void SenderPages::CopyToClipboard(const std::string& text) { CopyTextToClipboard(form_, text); }

void SenderPages::ShowCounts(const std::string& text) {
  ::SendMessageA(status_bar_, SB_SETTEXTA, 1, reinterpret_cast<LPARAM>(text.c_str()));
}

void SenderPages::ScheduleFlush(std::chrono::milliseconds delay) {
  if (delay.count() == 0) {
    ::PostMessageA(form_, kFlushMessage, 0, 0);
  } else {
    ::SetTimer(form_, kFlushTimer, static_cast<UINT>(delay.count()), nullptr);
  }
}

}  // namespace taldrum
