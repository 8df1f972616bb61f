// The Win32 window, driven with the system's own input (SendInput) and window messages, for the
// shared window tests and the benchmark. Runs under Wine with an X server.
#include <windows.h>
// After windows.h.
#include <commctrl.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <thread>

#include "core/platform.h"
#include "testing/test_boxes-win32.h"
#include "core/win32_main_thread.h"
#include "desktop/application.h"
#include "desktop/win32/main_form.h"
#include "desktop/win32/win32_desktop.h"
#include "desktop/window_driver.h"

namespace taldrum::testing {

namespace {

// GetWindowTextA writes a terminating null, hence the extra byte; the resize then cuts the string
// to the count really copied. "abc" goes from 4 bytes to 3, and a failed call leaves an empty
// string.
std::string WindowTextOf(HWND window) {
  std::string text(static_cast<size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(
      static_cast<size_t>(::GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Line ends as the tests compare them.
std::string WithoutCr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// While it lives, closes every message box of this process shortly after it appears and records
// what it said.
class BoxWatcher {
 public:
  BoxWatcher() : thread_([this] { Run(); }) {}
  // Run() looks at stop_ only between steps, so the join can wait for a box in progress: its
  // action, then up to 5 seconds (250 waits of 20 ms) for it to go.
  ~BoxWatcher() {
    stop_ = true;
    thread_.join();
  }
  std::vector<ShownBox> boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }
  // Drops the records only; an action given to set_on_box() stays pending.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    boxes_.clear();
  }
  // The action runs once, on the watcher's thread, for the next box recorded. Setting another
  // before that replaces it.
  void set_on_box(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_box_ = std::move(action);
  }

 private:
  void Run() {
    // With a null instance LoadIcon returns the shared system icons, so their handles can be
    // compared with the one the box shows, and they are not to be destroyed.
    const HICON error = ::LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_ERROR));
    const HICON information = ::LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_INFORMATION));
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (FindMessageBox(::GetCurrentProcessId()).window == nullptr) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it finish its set-up
      // Looked up a second time because the first look may have caught the box half built, and it
      // may have closed during the wait.
      const MessageBoxSeen box = FindMessageBox(::GetCurrentProcessId());
      if (box.window == nullptr) continue;
      const std::string icon = box.icon == error         ? "error"
                               : box.icon == information ? "information"
                                                         : "other";
      std::function<void()> on_box;
      {
        // The swap leaves on_box_ empty, so the action serves one box. It is called after the lock
        // is released: an action that calls boxes() would otherwise deadlock on the mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before OK is pressed, so code that continues once the box has closed already
        // finds it in boxes().
        boxes_.push_back({icon, box.caption, box.text});
        on_box.swap(on_box_);
      }
      if (on_box) on_box();
      PressOk(box.window);
      // Without this wait the next round could find the same box still closing and record it
      // twice.
      for (int i = 0; i < 250 && ::IsWindow(box.window); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<ShownBox> boxes_;     // guarded by mutex_
  std::function<void()> on_box_;  // guarded by mutex_
  // Declared last, so the flag, the mutex and the guarded members are constructed before the
  // thread starts to use them.
  std::thread thread_;
};

// Draws into a 32-bit top-down bitmap and reads it back.
Image Render(int width, int height, const std::function<void(HDC)>& draw) {
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  ::ReleaseDC(nullptr, screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height makes the bitmap top-down: the first row in memory is the top row of the
  // image.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  // GDI may batch its calls, so the flush after drawing has to come before the bits are read
  // directly through the pointer.
  draw(memory);
  ::GdiFlush();
  Image image{width, height, {}};
  const auto* bgra = static_cast<const uint8_t*>(bits);
  // Rows of 32-bit pixels have no padding, so one index runs through the whole bitmap. The bytes
  // are stored blue, green, red, unused: pixel 1 has blue at byte 4, green at 5 and red at 6.
  for (int i = 0; i < width * height; ++i) {
    image.pixels.push_back(MakeRgb(bgra[4 * i + 2], bgra[4 * i + 1], bgra[4 * i]));
  }
  ::SelectObject(memory, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  return image;
}

// The virtual-key codes of letters equal their upper-case ASCII codes. A key without a mapping
// gives 0.
WORD VirtualKey(Key key) {
  switch (key) {
    case Key::kF: return 'F';
    case Key::kF3: return VK_F3;
    case Key::kW: return 'W';
    case Key::kA: return 'A';
    case Key::kC: return 'C';
    case Key::kEscape: return VK_ESCAPE;
    case Key::kEnter: return VK_RETURN;
    case Key::kUp: return VK_UP;
    case Key::kDown: return VK_DOWN;
    case Key::kPageUp: return VK_PRIOR;
    case Key::kPageDown: return VK_NEXT;
    case Key::kHome: return VK_HOME;
    case Key::kEnd: return VK_END;
    case Key::kOther: break;
  }
  return 0;
}

// Runs the real application with desktop_ as its toolkit, but turns the messages through
// PumpUntil() in place of RunLoop(). Actions send messages or inject input and then pump, so that
// follow-up work posted to the queue is carried out before they return. Apart from Close(),
// StopReceiver() and Boxes(), little works before Open(), because the form is reached through
// Form1(), which is null until then.
class Win32WindowDriver : public WindowDriver {
 public:
  // Stops the application while both members still exist; desktop_ is destroyed before
  // application_.
  ~Win32WindowDriver() override { Close(); }

  std::string Platform() override { return "windows"; }

  void Open(const std::string& directory, bool receiver) override {
    // Cleared before the start, so that boxes shown while starting count for this opening.
    watcher_.clear();
    application_.Start(desktop_, directory, receiver);
    // No window manager: the window is made the foreground one, for the keys that come.
    ::SetForegroundWindow(Form1()->Handle);
    ::SetActiveWindow(Form1()->Handle);
    ::SetFocus(Form1()->PageControl1);
    Pump();
  }

  void Close() override { application_.Stop(); }
  void StopReceiver() override { application_.StopReceiver(); }
  TDataModule_Main* Receiver() override { return application_.Receiver(); }
  TForm1* Form1() const { return desktop_.Form1(); }
  const MainFormLogic& Logic() override { return Form1()->Logic(); }
  SenderTabs& Tabs() override { return Form1()->Tabs(); }

  // Empties the queue before each call of done(), so the condition sees the effect of the messages
  // handled so far and is tested at least once, even with a zero timeout. Between turns it waits
  // for a message, but at most 10 ms, so a condition changed by another thread without a message
  // is noticed too.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      MSG message;
      while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        // WM_QUIT would end RunLoop(); here it is dropped, and only done() or the deadline ends
        // the pumping.
        if (message.message != WM_QUIT) DispatchThreadMessage(message, Form1());
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
  }

  std::string Title() override { return WindowTextOf(Form1()->Handle); }

  // A tab page's text is its caption, which Pages() holds, so the handle is compared with the
  // pages before the window text is asked for.
  std::string Text(std::string_view name) override {
    HWND control = Control(name);
    for (int page = 0; page < Form1()->Pages().Count(); ++page) {
      if (Form1()->Pages().Page(page) == control) return Form1()->Pages().Caption(page);
    }
    return WithoutCr(WindowTextOf(control));
  }

  std::string CountsPanelText() override {
    char text[512] = "";
    const LRESULT length = ::SendMessageA(Form1()->StatusBar1, SB_GETTEXTLENGTHA, 1, 0);
    // The low word is the length without the null; the high word holds the drawing style.
    // SB_GETTEXTA takes no buffer size, so the length is checked first: 511 characters fit with
    // their null, while 512 give an empty result.
    if (LOWORD(length) >= sizeof text) return "";
    ::SendMessageA(Form1()->StatusBar1, SB_GETTEXTA, 1, reinterpret_cast<LPARAM>(text));
    return text;
  }

  // SB_GETPARTS gives the right edge of each part; the first part starts at 0, so its edge is also
  // its width.
  int StatusPanel0Width() override {
    int parts[2] = {};
    ::SendMessageA(Form1()->StatusBar1, SB_GETPARTS, 2, reinterpret_cast<LPARAM>(parts));
    return parts[0];
  }

  // Counts rows as the edit control wraps them, not line ends in the text; an empty control still
  // has 1.
  int ShownRows(std::string_view name) override {
    return static_cast<int>(::SendMessageA(Control(name), EM_GETLINECOUNT, 0, 0));
  }

  Bounds Place(std::string_view name) override {
    // GetWindowRect answers in screen coordinates. Both corners are mapped into the parent's
    // client area, so the result does not depend on where the window stands on the screen.
    HWND control = Control(name);
    RECT rect;
    ::GetWindowRect(control, &rect);
    ::MapWindowPoints(nullptr, ::GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
    return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
  }

  Bounds ClientArea() override {
    RECT client;
    ::GetClientRect(Form1()->Handle, &client);
    return {0, 0, client.right, client.bottom};
  }

  std::vector<std::string> LanguageChoices() override {
    std::vector<std::string> items;
    const LRESULT count = ::SendMessageA(Form1()->ComboBox_Lang, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      char item[256] = "";
      ::SendMessageA(Form1()->ComboBox_Lang, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
      items.push_back(item);
    }
    return items;
  }
  // CB_GETCURSEL answers CB_ERR when no entry is selected.
  bool LanguageChosen() override {
    return ::SendMessageA(Form1()->ComboBox_Lang, CB_GETCURSEL, 0, 0) != CB_ERR;
  }

  std::vector<std::string> TabCaptions() override {
    std::vector<std::string> captions;
    for (int i = 0; i < Form1()->Pages().Count(); ++i) captions.push_back(Form1()->Pages().Caption(i));
    return captions;
  }
  int ActivePage() override { return Form1()->ActivePage(); }
  std::string PageName(int page) override { return Form1()->NameOf(Form1()->Pages().Page(page)); }

  // The focus can be on a child window that has no name on the form, so the search climbs through
  // the parents to the nearest named one.
  std::string Focused() override {
    for (HWND window = ::GetFocus(); window != nullptr; window = ::GetParent(window)) {
      const std::string name = Form1()->NameOf(window);
      if (!name.empty()) return name;
    }
    return "";
  }

  // IsWindowVisible also requires every parent to be visible, so a control inside a hidden page
  // counts as not visible.
  bool Visible(std::string_view name) override { return ::IsWindowVisible(Control(name)); }

  std::vector<ShownBox> Boxes() override { return watcher_.boxes(); }
  void WhileTheNextBoxIsOpen(std::function<void()> action) override {
    watcher_.set_on_box(std::move(action));
  }

  std::vector<int64_t> LinesInView(int index) override {
    std::vector<int64_t> lines;
    SenderBox* box = Form1()->Box(index);
    RECT client;
    ::GetClientRect(box->Handle(), &client);
    for (const BoxLayout::Placed& placed : box->Layout().lines) {
      // Only lines that fit completely count. In a client area 100 high, a line at 84 with height
      // 16 ends at 100 and is taken; one at 90 ends at 106 and is left out.
      if (placed.top >= 0 && placed.top + placed.height <= client.bottom) {
        lines.push_back(placed.line);
      }
    }
    return lines;
  }

  Image Grab() override {
    ::SendMessageA(Form1()->Handle, WM_NCACTIVATE, TRUE, 0);  // no window manager: draw it active
    return GrabWindow(Form1()->Handle, true);
  }
  TRect StatusPanelRect(int index) override {
    if (index == 0) return Form1()->StatusPanelRect();
    RECT r{};
    ::SendMessageA(Form1()->StatusBar1, SB_GETRECT, static_cast<WPARAM>(index),
                   reinterpret_cast<LPARAM>(&r));
    return {r.left, r.top, r.right, r.bottom};
  }
  int StatusTextWidth(const std::string& text) override {
    HDC dc = ::GetDC(Form1()->StatusBar1);
    // A fresh device context has the system's default font, so the status bar's font must be
    // selected for the width to match. The old font goes back before the context is released.
    HGDIOBJ old = ::SelectObject(dc, StatusFont());
    SIZE size{};
    ::GetTextExtentPoint32A(dc, text.data(), static_cast<int>(text.size()), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(Form1()->StatusBar1, dc);
    return size.cx;
  }
  Image StatusTextSample(const std::string& text, int x, int y, int width, int height,
                         Rgb background) override {
    // Rgb keeps red in bits 16 to 23, COLORREF in the lowest byte, so the channels are taken apart
    // and repacked: 0x102030 becomes 0x302010.
    const COLORREF back =
        RGB((background >> 16) & 0xFF, (background >> 8) & 0xFF, background & 0xFF);
    return Render(width, height, [&](HDC dc) {
      const RECT all{0, 0, width, height};
      HBRUSH brush = ::CreateSolidBrush(back);
      ::FillRect(dc, &all, brush);
      ::DeleteObject(brush);
      ::SelectObject(dc, StatusFont());
      ::SetTextColor(dc, ::GetSysColor(COLOR_BTNTEXT));
      ::SetBkColor(dc, back);
      ::ExtTextOutA(dc, x, y, ETO_CLIPPED | ETO_OPAQUE, &all, text.data(),
                    static_cast<UINT>(text.size()), nullptr);
    });
  }

  Image GrabControl(std::string_view name) override { return GrabWindow(Control(name), false); }

  std::string Clipboard() override {
    std::string text;
    // Opening fails while another window has the clipboard open; the result is then empty, as it
    // is without text on it.
    if (!::OpenClipboard(Form1()->Handle)) return text;
    // The handle stays the clipboard's property: it is locked, copied from and unlocked, but not
    // freed, and the copy is made before the clipboard is closed.
    if (HANDLE data = ::GetClipboardData(CF_TEXT)) {
      if (const char* bytes = static_cast<const char*>(::GlobalLock(data))) {
        text = bytes;
        ::GlobalUnlock(data);
      }
    }
    ::CloseClipboard();
    return text;
  }

  void ResizeClient(int width, int height) override {
    // Starts as the wanted client area and is widened by the frame, which can make left and top
    // negative, so the outer size is taken as differences: if 0..400 becomes -8..408, the width is
    // 416.
    RECT outer{0, 0, width, height};
    ::AdjustWindowRectEx(&outer, WS_OVERLAPPEDWINDOW, FALSE, 0);
    ::SetWindowPos(Form1()->Handle, nullptr, 0, 0, outer.right - outer.left,
                   outer.bottom - outer.top, SWP_NOMOVE | SWP_NOZORDER);
    Pump();
  }

  void ClickTab(int page) override {
    const POINT at = TabCentre(page);
    ClickPageControl(WM_LBUTTONDOWN, WM_LBUTTONUP, MK_LBUTTON, at.x, at.y);
  }
  void MiddleClickTab(int page) override {
    const POINT at = TabCentre(page);
    ClickPageControl(WM_MBUTTONDOWN, WM_MBUTTONUP, MK_MBUTTON, at.x, at.y);
  }
  void RightClickTab(int page) override {
    const POINT at = TabCentre(page);
    ClickPageControl(WM_RBUTTONDOWN, WM_RBUTTONUP, MK_RBUTTON, at.x, at.y);
  }
  void MiddleClickBesideTabs() override {
    RECT last{};
    ::SendMessageA(Form1()->PageControl1, TCM_GETITEMRECT, Form1()->Pages().Count() - 1,
                   reinterpret_cast<LPARAM>(&last));
    // The point lies 40 pixels beyond the right edge of the last tab, at half its height: level
    // with the tabs but on none of them.
    ClickPageControl(WM_MBUTTONDOWN, WM_MBUTTONUP, MK_MBUTTON, last.right + 40,
                     (last.top + last.bottom) / 2);
  }

  // BM_CLICK is sent, so this waits until the button's handler has finished. If the handler opens
  // a message box, watcher_ closes it from its own thread; otherwise the call would not return.
  void ClickButton(std::string_view name) override {
    ::SendMessageA(Control(name), BM_CLICK, 0, 0);
    Pump();
  }

  void Focus(std::string_view name) override {
    ::SetFocus(Control(name));
    Pump();
  }

  void Press(Key key, bool ctrl, bool shift) override { Keys(VirtualKey(key), ctrl, shift); }
  void PressTab(bool shift) override { Keys(VK_TAB, false, shift); }

  void Type(std::string_view text) override {
    std::vector<std::pair<WORD, bool>> keys;
    for (char c : text) {
      // The low byte is the virtual key and bit 0 of the high byte says whether Shift is needed:
      // 'a' and 'A' give the same key, the latter with Shift.
      const SHORT scan = ::VkKeyScanA(c);
      keys.emplace_back(LOBYTE(scan), (HIBYTE(scan) & 1) != 0);
    }
    Keys(keys, false);
  }

  std::vector<std::string> Rows(std::string_view name) override {
    HWND control = Control(name);
    std::vector<std::string> rows;
    // A combo box gives one string for each entry; other controls are read as list views, with the
    // columns of a row joined by " | ".
    if (ClassOf(control) == "ComboBox") {
      const int count = static_cast<int>(::SendMessageA(control, CB_GETCOUNT, 0, 0));
      for (int i = 0; i < count; ++i) {
        std::string text(static_cast<size_t>(::SendMessageA(control, CB_GETLBTEXTLEN, i, 0)), '\0');
        // CB_GETLBTEXTLEN does not count the null that CB_GETLBTEXT writes, hence one byte more.
        std::vector<char> buffer(text.size() + 1);
        ::SendMessageA(control, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buffer.data()));
        rows.emplace_back(buffer.data());
      }
      return rows;
    }
    const int count = static_cast<int>(::SendMessageA(control, LVM_GETITEMCOUNT, 0, 0));
    HWND header = reinterpret_cast<HWND>(::SendMessageA(control, LVM_GETHEADER, 0, 0));
    const int columns = static_cast<int>(::SendMessageA(header, HDM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      std::string row;
      for (int column = 0; column < columns; ++column) {
        char buffer[1024] = "";
        // The row goes in the message's wParam; the item carries the column, the buffer and its
        // size. Text longer than 1023 characters is cut to fit.
        LVITEMA item{};
        item.iSubItem = column;
        item.pszText = buffer;
        item.cchTextMax = sizeof buffer;
        ::SendMessageA(control, LVM_GETITEMTEXTA, i, reinterpret_cast<LPARAM>(&item));
        if (column > 0) row += " | ";
        row += buffer;
      }
      rows.push_back(row);
    }
    return rows;
  }

  int Progress(std::string_view name) override {
    return static_cast<int>(::SendMessageA(Control(name), PBM_GETPOS, 0, 0));
  }

  std::string ViewerSelection() override {
    // Asks the form directly because Control() would throw for a missing name, whereas a viewer
    // that does not exist or is hidden simply has no selection.
    HWND viewer = Form1()->Control("Viewer_SearchFile");
    if (viewer == nullptr || !::IsWindowVisible(viewer)) return "";
    DWORD start = 0;
    DWORD end = 0;
    ::SendMessageA(viewer, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                   reinterpret_cast<LPARAM>(&end));
    // The end offset is one past the last selected character: 5 and 8 take three characters, and
    // equal offsets give an empty string.
    return WindowTextOf(viewer).substr(start, end - start);
  }

  // CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE that a user's choice would cause
  // is sent by hand; without it the form would not learn of the new row.
  void ChooseRow(std::string_view name, int row) override {
    HWND combo = Control(name);
    ::SendMessageA(combo, CB_SETCURSEL, row, 0);
    ::SendMessageA(::GetParent(combo), WM_COMMAND, MAKEWPARAM(0, CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(combo));
    Pump();
  }

  void DoubleClickRow(std::string_view name, int row) override {
    HWND list = Control(name);
    RECT rect{};
    // LVM_GETITEMRECT reads from left which part of the row is wanted, then overwrites the whole
    // rectangle with its place.
    rect.left = LVIR_LABEL;
    ::SendMessageA(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rect));
    // The messages below follow the order of a real double click: down, up, double click, up. The
    // second press arrives as WM_LBUTTONDBLCLK in place of a second WM_LBUTTONDOWN.
    const LPARAM point = MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    ::SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, point);
    ::SendMessageA(list, WM_LBUTTONUP, 0, point);
    ::SendMessageA(list, WM_LBUTTONDBLCLK, MK_LBUTTON, point);
    ::SendMessageA(list, WM_LBUTTONUP, 0, point);
    Pump();
  }

  void SetText(std::string_view name, const std::string& text) override {
    // Windows edit controls break lines at CR LF, so "a\nb" is set as "a\r\nb"; Text() takes the
    // CR out again.
    std::string windows;
    for (char c : text) {
      if (c == '\n') windows += '\r';
      windows += c;
    }
    ::SetWindowTextA(Control(name), windows.c_str());
    Pump();
  }

  void Wheel(int index, int notches) override {
    HWND box = Form1()->Box(index)->Handle();
    // WM_MOUSEWHEEL carries screen coordinates, unlike the button messages, so the window
    // rectangle is used unmapped. Positive notches turn the wheel away from the user, which
    // normally scrolls up.
    RECT rect;
    ::GetWindowRect(box, &rect);
    ::SendMessageA(box, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA * notches),
                   MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2));
    Pump();
  }

  void ClickLine(int index, int64_t line, bool shift) override {
    SenderBox* box = Form1()->Box(index);
    // The click lays the box out afresh, so the point is taken before it.
    std::optional<LPARAM> at;
    for (const BoxLayout::Placed& placed : box->Layout().lines) {
      // Aims 10 pixels from the left at half the line's height: a line at 30 with height 16 is
      // clicked at y = 38. A line that is not in the layout leaves the point unset, and no click
      // is sent.
      if (placed.line == line) at = MAKELPARAM(10, placed.top + placed.height / 2);
    }
    if (at) {
      const WPARAM keys = shift ? MK_SHIFT : 0;
      ::SendMessageA(box->Handle(), WM_LBUTTONDOWN, keys | MK_LBUTTON, *at);
      ::SendMessageA(box->Handle(), WM_LBUTTONUP, keys, *at);
    }
    Pump();
  }

  std::vector<std::string> ContextMenu(int index) override {
    std::vector<std::string> texts;
    // The texts are read while the menu is open, with the states it shows at that moment;
    // returning -1 then closes it without a choice.
    WithContextMenu(index, [&](HMENU menu) {
      for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
        char text[256] = "";
        ::GetMenuStringA(menu, static_cast<UINT>(i), text, sizeof text, MF_BYPOSITION);
        const UINT state = ::GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        texts.push_back(std::string(text) + ((state & MF_GRAYED) ? " (disabled)" : ""));
      }
      return -1;
    });
    return texts;
  }

  void ChooseFromContextMenu(int index, int entry) override {
    WithContextMenu(index, [entry](HMENU) { return entry; });
  }

 private:
  HWND Control(std::string_view name) const {
    // Throwing makes a wrong name fail at once, instead of sending messages to a null window and
    // returning meaningless answers.
    HWND control = Form1()->Control(name);
    if (control == nullptr) throw std::runtime_error("no control " + std::string(name));
    return control;
  }

  // The rectangle is in the tab control's client coordinates, as the mouse messages sent to that
  // control need it.
  POINT TabCentre(int page) {
    RECT rect{};
    ::SendMessageA(Form1()->PageControl1, TCM_GETITEMRECT, page, reinterpret_cast<LPARAM>(&rect));
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
  }

  void ClickPageControl(UINT down, UINT up, WPARAM button, int x, int y) {
    // Sent rather than posted, so the press is handled before the release. The release passes 0 as
    // the key state because the button is no longer down.
    const LPARAM point = MAKELPARAM(x, y);
    ::SendMessageA(Form1()->PageControl1, down, button, point);
    ::SendMessageA(Form1()->PageControl1, up, 0, point);
    Pump();
  }

  // Presses and releases keys through the system's input, which reaches the focused control of
  // the foreground window through the application's loop: each (key, shift) in turn, the whole
  // run with Ctrl held when `ctrl`.
  void Keys(const std::vector<std::pair<WORD, bool>>& keys, bool ctrl) {
    std::vector<INPUT> inputs;
    auto add = [&](WORD vk, bool up) {
      INPUT input{};
      input.type = INPUT_KEYBOARD;
      input.ki.wVk = vk;
      input.ki.wScan = static_cast<WORD>(::MapVirtualKeyA(vk, MAPVK_VK_TO_VSC));
      input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
      // These keys share their scan codes with the numeric keypad; the extended flag marks them as
      // the separate navigation keys.
      if (vk == VK_PRIOR || vk == VK_NEXT || vk == VK_HOME || vk == VK_END || vk == VK_UP ||
          vk == VK_DOWN) {
        input.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
      }
      inputs.push_back(input);
    };
    // Modifiers enclose the key: F with Ctrl and Shift gives Ctrl down, Shift down, F down, F up,
    // Shift up, Ctrl up, six inputs. Ctrl stays down across the whole run, Shift only around its
    // own key.
    if (ctrl) add(VK_CONTROL, false);
    for (const auto& [key, shift] : keys) {
      if (shift) add(VK_SHIFT, false);
      add(key, false);
      add(key, true);
      if (shift) add(VK_SHIFT, true);
    }
    if (ctrl) add(VK_CONTROL, true);
    ::SetForegroundWindow(Form1()->Handle);
    ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    // Every key is handled before the next action: the input reaches the queue a moment later.
    const DWORD until = ::GetTickCount() + 30;
    // Both conditions are needed: an empty input queue alone could mean that the keys have not
    // arrived yet, and the elapsed time alone that they are not handled yet.
    PumpUntil([&] { return ::GetTickCount() > until && ::GetQueueStatus(QS_INPUT) == 0; },
              std::chrono::seconds(10));
    Pump();
  }
  void Keys(WORD key, bool ctrl, bool shift) { Keys({{key, shift}}, ctrl); }

  // Opens record `index`'s context menu as the menu key does; `choose`(menu) runs while it is
  // open and says which entry to take (-1: none).
  void WithContextMenu(int index, const std::function<int(HMENU)>& choose) {
    HWND box = Form1()->Box(index)->Handle();
    // The timer callback is a plain function without captures, so it reaches `choose` through this
    // static pointer. That allows one menu at a time, and the pointer is valid only during this
    // call.
    static std::function<int(HMENU)>* pending = nullptr;
    pending = const_cast<std::function<int(HMENU)>*>(&choose);
    // The menu's own loop runs while it is open: it sends WM_ENTERIDLE to the box's owner window,
    // which a timer of this thread stands in for.
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR id, DWORD) {
      HWND menu_window = ::FindWindowA("#32768", nullptr);
      if (menu_window == nullptr || pending == nullptr) return;
      auto* menu = reinterpret_cast<HMENU>(::SendMessageA(menu_window, MN_GETHMENU, 0, 0));
      const int entry = (*pending)(menu);
      // Reset and stopped at once, so that later ticks cannot ask `choose` a second time.
      pending = nullptr;
      ::KillTimer(nullptr, id);
      // For a chosen entry, keys are posted for the menu's loop to handle after this callback
      // returns. The first Down selects entry 0, so entry 2 takes three of them.
      if (entry < 0) {
        ::EndMenu();
        return;
      }
      // Down to the entry and Enter, as from the keyboard.
      for (int i = 0; i <= entry; ++i) ::PostMessageA(menu_window, WM_KEYDOWN, VK_DOWN, 0);
      ::PostMessageA(menu_window, WM_KEYDOWN, VK_RETURN, 0);
    });
    ::SendMessageA(box, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(box), -1);
    ::KillTimer(nullptr, timer);
    // Needed also when no menu appeared and the callback never reset it: `choose` belongs to the
    // caller and may be gone afterwards.
    pending = nullptr;
    Pump();
  }

  Image GrabWindow(HWND window, bool frame) {
    ::RedrawWindow(window, nullptr, nullptr,
                   RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Pump();
    RECT rect;
    // A window DC has its origin at the outer corner, so the screen rectangle is shifted to start
    // at 0, 0; a client rectangle already does. In both cases right and bottom are then the
    // image's width and height.
    if (frame) {
      ::GetWindowRect(window, &rect);
      ::OffsetRect(&rect, -rect.left, -rect.top);
    } else {
      ::GetClientRect(window, &rect);
    }
    HDC source = frame ? ::GetWindowDC(window) : ::GetDC(window);
    Image image = Render(rect.right, rect.bottom, [&](HDC memory) {
      ::BitBlt(memory, 0, 0, rect.right, rect.bottom, source, 0, 0, SRCCOPY);
    });
    ::ReleaseDC(window, source);
    return image;
  }

  HFONT StatusFont() {
    // The font remains the status bar's own, so callers select it but must not delete it.
    return reinterpret_cast<HFONT>(::SendMessageA(Form1()->StatusBar1, WM_GETFONT, 0, 0));
  }

  BoxWatcher watcher_;
  DesktopApplication application_;
  // Declared after application_, whose reference it keeps, so it is constructed later and
  // destroyed earlier.
  Win32Desktop desktop_{application_};
};

}  // namespace

std::unique_ptr<WindowDriver> MakeWindowDriver() { return std::make_unique<Win32WindowDriver>(); }

// The driver must come from MakeWindowDriver(), as the cast is unchecked, and must be open, as
// there is no form to refer to otherwise.
TForm1& FormOf(WindowDriver& driver) { return *static_cast<Win32WindowDriver&>(driver).Form1(); }

}  // namespace taldrum::testing
