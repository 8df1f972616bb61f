/*
 * Shows one sender's lines in a window of its own and turns scrolling, clicks, keys and menu
 * choices into calls on SenderTabs, which hands out the record with the lines and the view.
 * Refresh measures the lines through a GdiCanvas, keeps the result in geometry_ and invalidates
 * the window; WM_PAINT and Mouse then work from that same geometry_, so a layout has to come
 * first. The box does not redraw itself after a call on SenderTabs: apart from WM_SIZE, a change
 * shows once Refresh is called.
 */
#include "desktop/win32/sender_box.h"

#include <commctrl.h>

#include <algorithm>

#include "desktop/form_description.h"

namespace taldrum {

namespace {

const char kBoxClass[] = "TSenderBox";
const char kPageClass[] = "TSenderPage";

// A box's canvas on a device context, in the box's font and the system's colours; the context's
// font is put back when it goes.
class GdiCanvas : public BoxCanvas {
 public:
  // The context must outlive the canvas, since the destructor uses it once more to select the old
  // font.
  GdiCanvas(HDC dc, HFONT font) : dc_(dc), old_font_(::SelectObject(dc, font)) {
    ::SetBkMode(dc_, OPAQUE);
  }
  ~GdiCanvas() override { ::SelectObject(dc_, old_font_); }
  GdiCanvas(const GdiCanvas&) = delete;
  GdiCanvas& operator=(const GdiCanvas&) = delete;

  size_t Fit(std::string_view text, int width) override {
    INT count = 0;
    SIZE size{};
    ::GetTextExtentExPointA(dc_, text.data(), static_cast<int>(text.size()), width, &count,
                            nullptr, &size);
    return static_cast<size_t>(std::max(0, count));
  }
  int Width(std::string_view text) override {
    SIZE size{};
    ::GetTextExtentPoint32A(dc_, text.data(), static_cast<int>(text.size()), &size);
    return size.cx;
  }
  void Fill(int left, int top, int width, int height, BoxColour colour) override {
    const RECT area{left, top, left + width, top + height};
    HBRUSH brush = ::CreateSolidBrush(Colour(colour));
    ::FillRect(dc_, &area, brush);
    ::DeleteObject(brush);
  }
  void Draw(int x, int y, std::string_view text, BoxColour fore, BoxColour back) override {
    ::SetBkColor(dc_, Colour(back));
    ::SetTextColor(dc_, Colour(fore));
    ::TextOutA(dc_, x, y, text.data(), static_cast<int>(text.size()));
  }

 private:
  static COLORREF Colour(BoxColour colour) {
    // Indexed by the number of the BoxColour, so the order here has to follow the enumerators.
    const COLORREF colours[] = {::GetSysColor(COLOR_WINDOW), ::GetSysColor(COLOR_WINDOWTEXT),
                                ::GetSysColor(COLOR_HIGHLIGHT), ::GetSysColor(COLOR_HIGHLIGHTTEXT),
                                RGB(255, 255, 0), RGB(0, 0, 0)};
    return colours[static_cast<int>(colour)];
  }

  HDC dc_;
  HGDIOBJ old_font_;
};

}  // namespace

// SenderBox -------------------------------------------------------------------------------------

SenderBox::SenderBox(SenderTabs& tabs, int index, HWND parent, HFONT font)
    : tabs_(tabs), index_(index), font_(font) {
  // No background: painted whole, through a bitmap.
  RegisterWindowClass(kBoxClass, &OwnerProc<SenderBox>, IDC_IBEAM, false, CS_DBLCLKS);
  // `this` travels as the creation parameter and OwnerProc stores it at WM_NCCREATE, so
  // HandleMessage can run before this call returns. A WM_SIZE at that point lays out with the
  // default row_height_ of 13.
  window_ = MakeOwnedWindow(kBoxClass, WS_EX_CLIENTEDGE,
                            WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP, parent, this);
  HDC dc = ::GetDC(window_);
  HGDIOBJ old = ::SelectObject(dc, font_);
  TEXTMETRICA metrics{};
  ::GetTextMetricsA(dc, &metrics);
  ::SelectObject(dc, old);
  ::ReleaseDC(window_, dc);
  // At least 1, also when the metrics could not be read and stay zero, so the layout is not given
  // rows without height.
  row_height_ = std::max(1, static_cast<int>(metrics.tmHeight));
}

SenderBox::~SenderBox() { DestroyOwnedWindow(window_); }

void SenderBox::Refresh() {
  // Laid out before the window is invalidated, so the paint that follows finds geometry_ up to
  // date.
  LayOut();
  ::InvalidateRect(window_, nullptr, FALSE);
}

void SenderBox::LayOut() {
  const TTabContentItem& item = tabs_.Record(index_);
  RECT client;
  ::GetClientRect(window_, &client);
  // One device context for all the lines measured now.
  HDC dc = ::GetDC(window_);
  const BoxLayout* layout = nullptr;
  {
    // The inner scope ends the canvas, and so puts the old font back, before the context is
    // released.
    GdiCanvas canvas(dc, font_);
    layout = &geometry_.LayOut(item.Lines, item.View, client.right, client.bottom, row_height_,
                               BoxRows(canvas));
  }
  ::ReleaseDC(window_, dc);
  tabs_.BoxShown(index_, layout->top_line, layout->min_bottom);

  const BoxScrollRange range = geometry_.ScrollRange(item.Lines, item.View);
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
  if (!range.empty) {
    // Win32 lets the thumb go no further than nMax - nPage + 1. With a range of 0 to 90 and a page
    // of 10, nMax becomes 99 and the thumb stops at 99 - 10 + 1 = 90, the range's own end.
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

void SenderBox::ShowContextMenu(LPARAM where) {
  // The coordinates are signed: on a monitor left of the main one x can be -200, which arrives as
  // 65336 and is turned back by the cast to short.
  POINT at{static_cast<short>(LOWORD(where)), static_cast<short>(HIWORD(where))};
  if (where == -1) {  // from the keyboard: at the box's corner
    at = {4, 4};
    ::ClientToScreen(window_, &at);
  }
  HMENU menu = ::CreatePopupMenu();
  const std::vector<MenuEntry> entries = tabs_.ContextMenu(index_);
  // Command ids are the index plus 1, because TrackPopupMenu returns 0 when the menu is dismissed.
  // The first entry gives 1, which becomes entries[0] again below.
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
  // A bitmap cannot be deleted while it is selected, so the old one is kept and put back before
  // the DeleteObject below.
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  {
    GdiCanvas canvas(memory, font_);
    const TTabContentItem& item = tabs_.Record(index_);
    PaintBox(canvas, item.Lines, item.View, geometry_, client.right, client.bottom);
  }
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
      // The scroll message carries only 16 bits of the thumb's place, so 70000 would arrive as
      // 4464; SIF_TRACKPOS gives all 32.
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
  // The y is signed, since a captured mouse also reports places above the box: -5 arrives as
  // 65531. A negative line leaves the selection as it is.
  const int64_t line = geometry_.LineAt(static_cast<short>(HIWORD(l)));
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      ::SetFocus(window_);
      ::SetCapture(window_);
      // Set even when the press hits no line, so a drag that starts beside the lines selects once
      // it reaches one.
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
  // The destructor does not run when the constructor throws, so the catch undoes the work by hand.
  // Names are forgotten first, since Forget finds the inner windows with IsChild, which needs them
  // alive.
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
  // The box goes first, while its window still exists; the page's window then takes its other
  // children, the find field and the result label, with it.
  box_.reset();
  DestroyOwnedWindow(window_);
}

void SenderPage::ShowFindBar(bool visible) {
  ::ShowWindow(find_, visible ? SW_SHOW : SW_HIDE);
  ::ShowWindow(result_, visible ? SW_SHOW : SW_HIDE);
  if (!visible) ::SetWindowTextA(result_, "");
  // Comes after the ShowWindow calls, because LayOut reads the find field's visibility to share
  // out the page.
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
  // The style bit and not IsWindowVisible, which would also say no while the page itself is hidden
  // behind another tab.
  const bool find_visible = (::GetWindowLongA(find_, GWL_STYLE) & WS_VISIBLE) != 0;
  const SenderPageLayout layout = PlaceSenderPage(client.right, client.bottom, find_visible);
  PlaceWindow(box_->Handle(), layout.box);
  PlaceWindow(find_, layout.find);
  MoveWindowTo(result_, layout.find_result.left, layout.find_result.top);
}

LRESULT SenderPage::HandleMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
  // find_ stays null until its MakeControl has returned, so sizes and notifications that come
  // while the page is being built go to the default procedure.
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
