// The real window, made in this process and driven with window messages, under Wine with an X
// server (scripts/test-windows.sh starts one). Message boxes are read and closed by a watcher
// thread, so no test waits on a person.
#include "desktop/win32/main_form.h"

#include <commctrl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/platform.h"
#include "core/win32_main_thread.h"
#include "testing/main_thread_conformance.h"
#include "testing/test_boxes-win32.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using ::testing::ElementsAre;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

using Strings = std::vector<std::string>;

// A message box that was shown, as read just before it was closed.
struct ShownBox {
  std::string icon;  // "error", "information" or "other"
  std::string title;
  std::string text;
  bool operator==(const ShownBox&) const = default;
};
void PrintTo(const ShownBox& box, std::ostream* out) {
  *out << "{" << box.icon << ", \"" << box.title << "\", \"" << box.text << "\"}";
}

// While it lives, closes every message box of this process shortly after it appears and records
// what it said. `on_box` runs on the watcher's thread while the box is still open.
class BoxWatcher {
 public:
  BoxWatcher() : thread_([this] { Run(); }) {}
  ~BoxWatcher() {
    stop_ = true;
    thread_.join();
  }
  Strings::size_type count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_.size();
  }
  std::vector<ShownBox> boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }
  std::function<void()> on_box;  // set before a box can appear

 private:
  void Run() {
    const HICON error = ::LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_ERROR));
    const HICON information = ::LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_INFORMATION));
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (testing::FindMessageBox(::GetCurrentProcessId()).window == nullptr) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it finish its set-up
      const testing::MessageBoxSeen box = testing::FindMessageBox(::GetCurrentProcessId());
      if (box.window == nullptr) continue;
      const std::string icon = box.icon == error         ? "error"
                               : box.icon == information ? "information"
                                                         : "other";
      {
        std::lock_guard<std::mutex> lock(mutex_);
        boxes_.push_back({icon, box.caption, box.text});
      }
      if (on_box) on_box();
      testing::PressOk(box.window);
      for (int i = 0; i < 250 && ::IsWindow(box.window); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<ShownBox> boxes_;  // guarded by mutex_
  std::thread thread_;
};

// Runs the thread's messages as the application's loop does until `done` holds; false after
// `timeout`.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    MSG message;
    while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message != WM_QUIT) DispatchThreadMessage(message);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}
void Pump() {
  PumpUntil([] { return true; });
}

std::string Text(HWND window) {
  std::string text(static_cast<size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(
      static_cast<size_t>(::GetWindowTextA(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// A control's place and size.
struct Bounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int right() const { return left + width; }
  bool operator==(const Bounds&) const = default;
};
void PrintTo(const Bounds& b, std::ostream* out) {
  *out << "(" << b.left << "," << b.top << " " << b.width << "x" << b.height << ")";
}

// The window's place in the client coordinates of `parent`.
Bounds RectIn(HWND window, HWND parent) {
  RECT rect;
  ::GetWindowRect(window, &rect);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}
Bounds Rect(int left, int top, int width, int height) { return {left, top, width, height}; }

// Types `text` into a control, one character message each.
void Type(HWND control, const std::string& text) {
  for (char c : text) ::SendMessageA(control, WM_CHAR, static_cast<unsigned char>(c), 1);
}

// Presses Enter in the control that has the focus, through the application's loop.
void PressEnter(HWND control) {
  ::SetFocus(control);
  ::PostMessageA(control, WM_KEYDOWN, VK_RETURN, 0x001C0001);
  ::PostMessageA(control, WM_KEYUP, VK_RETURN, 0xC01C0001);
  Pump();
  Pump();
}

// The pixels of a window as the screen shows them, top row first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<COLORREF> pixels;
  COLORREF at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
  // True when every pixel of [left, right) x [top, bottom) has `color`.
  bool Plain(int left, int top, int right, int bottom, COLORREF color) const {
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        if (at(x, y) != color) return false;
      }
    }
    return true;
  }
  Image Part(int left, int top, int right, int bottom) const {
    Image part{right - left, bottom - top, {}};
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) part.pixels.push_back(at(x, y));
    }
    return part;
  }
  bool operator==(const Image&) const = default;
};

// Draws into a 32-bit top-down bitmap and reads it back.
Image Render(int width, int height, const std::function<void(HDC)>& draw) {
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  ::ReleaseDC(nullptr, screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  draw(memory);
  ::GdiFlush();
  Image image{width, height, {}};
  const auto* bgra = static_cast<const uint8_t*>(bits);
  for (int i = 0; i < width * height; ++i) {
    image.pixels.push_back(RGB(bgra[4 * i + 2], bgra[4 * i + 1], bgra[4 * i]));
  }
  ::SelectObject(memory, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  return image;
}

// The window as shown: its client area, or with `frame` the whole window.
Image Grab(HWND window, bool frame = false) {
  ::RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW | RDW_ALLCHILDREN);
  Pump();
  RECT rect;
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

bool SaveBmp(const Image& image, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = image.width;
  info.biHeight = -image.height;
  info.biPlanes = 1;
  info.biBitCount = 32;
  info.biCompression = BI_RGB;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(image.pixels.size() * 4);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info), sizeof info);
  for (COLORREF pixel : image.pixels) {
    const char bgra[4] = {static_cast<char>(GetBValue(pixel)), static_cast<char>(GetGValue(pixel)),
                          static_cast<char>(GetRValue(pixel)), 0};
    out.write(bgra, 4);
  }
  return static_cast<bool>(out);
}

std::string ExecutableFolder() { return ExecutableDirectory(); }

class FormTest : public ::testing::Test {
 protected:
  ~FormTest() override { Close(); }

  std::string LangPath(const std::string& name) const { return dir / ("lang\\" + name); }

  /// The window (and, with `receiver`, the receiver module) in the order of the program's start.
  void Open(bool receiver, const std::string& directory = {}) {
    const std::string where = directory.empty() ? dir.path() : directory;
    InitControls();
    queue = std::make_unique<Win32MainThreadQueue>();
    form = std::make_unique<TForm1>(where);
    if (receiver) {
      ReceiverEnvironment environment;
      environment.directory = where;
      environment.main_thread = queue.get();
      environment.handle_exception = ShowExceptionBox;
      module = std::make_unique<TDataModule_Main>(std::move(environment));
      form->SetReceiverStatus(&module->ReceiverStatus);
    }
    form->Show();
    Pump();
  }

  /// The program's exit: the receiver first, then the window, then the tab records.
  void Close() {
    module.reset();
    form.reset();
    TabContents.clear();
    queue.reset();
  }

  void MiddleClickAt(int x, int y) {
    const LPARAM point = MAKELPARAM(x, y);
    ::SendMessageA(form->PageControl1, WM_MBUTTONDOWN, MK_MBUTTON, point);
    ::SendMessageA(form->PageControl1, WM_MBUTTONUP, 0, point);
    Pump();
  }
  POINT TabCentre(int index) {
    RECT rect{};
    ::SendMessageA(form->PageControl1, TCM_GETITEMRECT, index, reinterpret_cast<LPARAM>(&rect));
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
  }
  void MiddleClickTab(int index) {
    const POINT centre = TabCentre(index);
    MiddleClickAt(centre.x, centre.y);
  }

  /// Shows a message through the hook and lets the window append it.
  void Show(const std::string& host, const std::string& text) {
    ShowFunction(host, text);
    ASSERT_TRUE(PumpUntil([this] { return !form->HasPendingLines(); }));
  }

  Strings TabTexts() const {
    Strings texts;
    for (int i = 0; i < form->PageCount(); ++i) texts.push_back(form->PageCaption(i));
    return texts;
  }

  TempDir dir;
  BoxWatcher boxes;
  std::unique_ptr<Win32MainThreadQueue> queue;
  std::unique_ptr<TForm1> form;
  std::unique_ptr<TDataModule_Main> module;
};

// Window and settings page ----------------------------------------------------------------------

TEST_F(FormTest, DefaultPageWithoutSettingsFileOrLanguageFolder) {
  Open(false);
  EXPECT_EQ(Text(form->Handle), "Taldrum Application");
  EXPECT_TRUE(::IsWindowVisible(form->Handle));
  EXPECT_EQ(Text(form->Edit_Port), "514");
  EXPECT_EQ(Text(form->Edit_Buffer), "131072");
  EXPECT_EQ(Text(form->Edit_FileNameFormat), "YYYY'\\'MMDD'.txt'");
  EXPECT_EQ(Text(form->ComboBox_Lang), "english.ini");
  EXPECT_EQ(::SendMessageA(form->ComboBox_Lang, CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(Text(form->Memo_OnlySubstrings), "");
  EXPECT_EQ(Text(form->Memo_IgnoreSubstrings), "");
  EXPECT_EQ(Text(form->Label_Port), "Listen port (UDP)");
  EXPECT_EQ(Text(form->Label_IgnoreSubstrings), "Ignore messages with substrings below");
  EXPECT_EQ(Text(form->Button_SaveSettings), "Save");
  EXPECT_EQ(TabTexts(), Strings{"Settings"});
  EXPECT_EQ(form->ActivePage(), 0);
  EXPECT_EQ(form->NameOf(form->Page(0)), "TabSheet_Settings");
  EXPECT_EQ(form->NameOf(form->Edit_Buffer), "Edit_Buffer");
  EXPECT_EQ(boxes.count(), 0u);
}

TEST_F(FormTest, LanguageListOffersTheIniEntriesWithoutSelecting) {
  WriteFileBytes(LangPath("german.ini"), "");
  WriteFileBytes(LangPath("french.ini"), "");
  WriteFileBytes(LangPath("readme.txt"), "");
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nlang=klingon.ini\n");
  Open(false);
  Strings items;
  for (int i = 0; i < ::SendMessageA(form->ComboBox_Lang, CB_GETCOUNT, 0, 0); ++i) {
    char item[256] = "";
    ::SendMessageA(form->ComboBox_Lang, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
    items.push_back(item);
  }
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (Strings{"french.ini", "german.ini"}));
  EXPECT_EQ(::SendMessageA(form->ComboBox_Lang, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(Text(form->ComboBox_Lang), "klingon.ini");
  EXPECT_EQ(Text(form->Label_Port), "Listen port (UDP)");  // no such file: built-in texts
}

TEST_F(FormTest, FrameControlsAnchorsAndTabOrder) {
  Open(false);
  HWND page = form->TabSheet_Settings;
  RECT client;
  ::GetClientRect(form->Handle, &client);
  EXPECT_EQ(client.right, 552);
  EXPECT_EQ(client.bottom, 323);
  // Centred on the screen.
  RECT outer;
  ::GetWindowRect(form->Handle, &outer);
  EXPECT_NEAR(outer.left + outer.right, ::GetSystemMetrics(SM_CXSCREEN), 1);
  EXPECT_NEAR(outer.top + outer.bottom, ::GetSystemMetrics(SM_CYSCREEN), 1);
  EXPECT_EQ(::GetClassLongPtrA(form->Handle, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
  EXPECT_TRUE(::GetWindowLongA(form->Handle, GWL_STYLE) & WS_THICKFRAME);

  const std::pair<HWND, Bounds> fixed[] = {
      {form->Edit_Port, Rect(16, 32, 121, 21)},
      {form->Edit_Buffer, Rect(143, 32, 121, 21)},
      {form->Edit_FileNameFormat, Rect(270, 32, 121, 21)},
      {form->ComboBox_Lang, Rect(397, 32, 121, 21)},
  };
  for (const auto& [control, rect] : fixed) {
    EXPECT_EQ(RectIn(control, page), rect) << form->NameOf(control);
  }
  EXPECT_EQ(::SendMessageA(form->ComboBox_Lang, CB_GETITEMHEIGHT, 0, 0), 13);
  EXPECT_EQ(RectIn(form->Label_Port, page).left, 16);
  EXPECT_EQ(RectIn(form->Label_Port, page).top, 13);
  EXPECT_EQ(RectIn(form->Label_IgnoreSubstrings, page).left, 270);
  EXPECT_EQ(RectIn(form->Label_IgnoreSubstrings, page).top, 59);
  // Every control takes the window's font: Tahoma, 11 pixels high.
  for (HWND control : {form->Label_Port, form->Edit_Port, form->ComboBox_Lang,
                       form->Memo_OnlySubstrings, form->Button_SaveSettings, form->PageControl1}) {
    LOGFONTA font{};
    ::GetObjectA(reinterpret_cast<HFONT>(::SendMessageA(control, WM_GETFONT, 0, 0)), sizeof font,
                 &font);
    EXPECT_STREQ(font.lfFaceName, "Tahoma") << form->NameOf(control);
    EXPECT_EQ(font.lfHeight, -11) << form->NameOf(control);
  }

  for (const SIZE size : {SIZE{560, 350}, SIZE{800, 600}}) {
    ::SetWindowPos(form->Handle, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
    Pump();
    ::GetClientRect(form->Handle, &client);
    RECT page_client;
    ::GetClientRect(page, &page_client);
    const int height = page_client.bottom;
    EXPECT_EQ(RectIn(form->Memo_OnlySubstrings, page), Rect(16, 78, 248, height - 45 - 78));
    EXPECT_EQ(RectIn(form->Memo_IgnoreSubstrings, page), Rect(270, 78, 248, height - 45 - 78));
    EXPECT_EQ(RectIn(form->Button_SaveSettings, page), Rect(16, height - 14 - 25, 75, 25));
    EXPECT_EQ(RectIn(form->PageControl1, form->Handle),
              Rect(5, 5, client.right - 10, client.bottom - 29));
    EXPECT_EQ(RectIn(form->StatusBar1, form->Handle),
              Rect(0, client.bottom - 19, client.right, 19));
    int parts[2] = {};
    ::SendMessageA(form->StatusBar1, SB_GETPARTS, 2, reinterpret_cast<LPARAM>(parts));
    EXPECT_EQ(parts[0], client.right / 2);
    EXPECT_EQ(parts[1], -1);
  }
  ::SetWindowPos(form->Handle, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
  ::GetWindowRect(form->Handle, &outer);
  EXPECT_EQ(outer.right - outer.left, 560);
  EXPECT_EQ(outer.bottom - outer.top, 350);

  EXPECT_TRUE(SaveBmp(Grab(form->Handle, true), ExecutableFolder() + "desktop_win32_settings.bmp"));

  // Buffer, pattern, port, language, the two boxes, the button.
  Strings order;
  HWND control = form->Edit_Buffer;
  do {
    if (::GetParent(control) == page) order.push_back(form->NameOf(control));
    control = ::GetNextDlgTabItem(form->Handle, control, FALSE);
  } while (control != nullptr && control != form->Edit_Buffer && order.size() < 20);
  EXPECT_EQ(order,
            (Strings{"Edit_Buffer", "Edit_FileNameFormat", "Edit_Port", "ComboBox_Lang",
                     "Memo_OnlySubstrings", "Memo_IgnoreSubstrings", "Button_SaveSettings"}));
}

TEST_F(FormTest, SaveTakesTypedLinesAndLeavesGapsForBlankOnes) {
  WriteFileBytes(dir / "taldrum.ini",
                 "[taldrum]\r\nchange_file_name=60000\r\nfile_name_format=caf\xE9\r\n"
                 "[only_substrings]\r\n0=old\r\n");
  Open(false);
  ::SendMessageA(form->Edit_Port, EM_SETSEL, 0, -1);
  Type(form->Edit_Port, "1514");
  ::SetWindowTextA(form->Memo_OnlySubstrings, "");
  Type(form->Memo_OnlySubstrings, "alpha");
  PressEnter(form->Memo_OnlySubstrings);  // Enter makes a new line, not a click on a button
  PressEnter(form->Memo_OnlySubstrings);
  Type(form->Memo_OnlySubstrings, "beta");
  EXPECT_EQ(Text(form->Memo_OnlySubstrings), "alpha\r\n\r\nbeta");
  // One substring far wider than its box: wrapped on screen, still one entry.
  const std::string wide(300, 'x');
  Type(form->Memo_IgnoreSubstrings, "  " + wide);
  PressEnter(form->Memo_IgnoreSubstrings);
  Type(form->Memo_IgnoreSubstrings, "   ");
  ASSERT_GT(::SendMessageA(form->Memo_IgnoreSubstrings, EM_GETLINECOUNT, 0, 0), 3);

  ::SendMessageA(form->Button_SaveSettings, BM_CLICK, 0, 0);
  EXPECT_THAT(boxes.boxes(),
              ElementsAre(ShownBox{"information", "Done",
                                   "To apply settings, restart application/service"}));
  EXPECT_EQ(ReadFileBytes(dir / "taldrum.ini"),
            "[taldrum]\r\nchange_file_name=60000\r\nfile_name_format=caf\xE9\r\nport=1514\r\n"
            "buffer=131072\r\nlang=english.ini\r\n\r\n"
            "[ignore_substrings]\r\n0=  " +
                wide +
                "\r\n\r\n"
                "[only_substrings]\r\n0=alpha\r\n2=beta\r\n\r\n");
  EXPECT_EQ(Text(form->Edit_Port), "1514");  // the page keeps what was typed
}

TEST_F(FormTest, FailedSaveShowsTheErrorAndKeepsTheFile) {
  const std::string path = dir / "taldrum.ini";
  const std::string before = "[taldrum]\r\nport=1514\r\n";
  const std::string denied =
      "Cannot create file \"" + path + "\". " + SystemErrorText(ERROR_ACCESS_DENIED) + ".";
  WriteFileBytes(path, before);
  Open(false);
  ::SetWindowTextA(form->Edit_Port, "2000");

  // A read-only file is kept as it is.
  ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  ::SendMessageA(form->Button_SaveSettings, BM_CLICK, 0, 0);
  ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // The new content cannot be written: a folder stands where it would go first.
  const std::string temp = path + ".tmp" + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryA(temp.c_str(), nullptr));
  ::SendMessageA(form->Button_SaveSettings, BM_CLICK, 0, 0);

  EXPECT_THAT(boxes.boxes(), ElementsAre(ShownBox{"error", "Taldrum Application", denied},
                                         ShownBox{"error", "Taldrum Application", denied}));
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_TRUE(::IsWindowVisible(form->Handle));  // the window carries on
  EXPECT_TRUE(::IsWindowEnabled(form->Handle));
}

TEST_F(FormTest, ReceiverGoesOnWhileABoxIsOpen) {
  const int port = testing::FreeUdpPort();
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\r\nport=" + std::to_string(port) +
                                          "\r\nfile_name_format=%\\'m.log'\r\n");
  Open(true);
  ASSERT_TRUE(module->ReceiverStatus.Started);
  std::atomic<bool> stored{false};
  boxes.on_box = [&] {
    testing::SendDatagram("127.0.0.1", port, "while the box is open");
    for (int i = 0; i < 500 && !stored; ++i) {
      stored = ReadFileBytes(dir / "127.0.0.1\\m.log") == "while the box is open\r\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  ::SendMessageA(form->Button_SaveSettings, BM_CLICK, 0, 0);
  EXPECT_EQ(boxes.count(), 1u);
  EXPECT_TRUE(stored);
  ASSERT_TRUE(PumpUntil([this] { return !form->HasPendingLines(); }));
  ASSERT_EQ(TabContents.size(), 1u);
  EXPECT_EQ(Text(TabContents[0].Memo), "while the box is open\r\n");
}

TEST_F(FormTest, CloseEndsTheLoopAndLeavesTheWindowToTheProgram) {
  Open(false);
  ::SendMessageA(form->Handle, WM_CLOSE, 0, 0);
  MSG message;
  EXPECT_TRUE(::PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  // The window still exists for the receiver's last messages; the program destroys it last.
  EXPECT_TRUE(::IsWindow(form->Handle));
  EXPECT_FALSE(::IsWindowVisible(form->Handle));
}

// Interface languages ---------------------------------------------------------------------------

TEST_F(FormTest, LanguageFileRenamesCaptionsPortWordAndDoneBox) {
  const int port = testing::FreeUdpPort();
  WriteFileBytes(dir / "taldrum.ini",
                 "[taldrum]\r\nport=" + std::to_string(port) + "\r\nlang=test.ini\r\n");
  WriteFileBytes(LangPath("test.ini"),
                 "[taldrum]\r\nlabel_port=Puerto de escucha (UDP)\r\nLabel_Buffer=first\r\n"
                 "Label_Buffer=B\xFA"
                 "fer (bytes)\r\nTabSheet_Settings=Ajustes\r\n"
                 "Button_SaveSettings=Guardar\r\nEdit_Port=999\r\nPort=Puerto\r\nDone=Hecho\r\n"
                 "[other]\r\nLabel_Lang=no\r\n");
  Open(true);
  EXPECT_EQ(Text(form->Label_Port), "Puerto de escucha (UDP)");
  const Bounds label = RectIn(form->Label_Port, form->TabSheet_Settings);
  EXPECT_EQ(label.left, 16);
  EXPECT_EQ(label.top, 13);
  EXPECT_GT(label.width, RectIn(form->Label_Lang, form->TabSheet_Settings).width);
  EXPECT_EQ(Text(form->Label_Buffer),
            "B\xFA"
            "fer (bytes)");
  EXPECT_EQ(form->PageCaption(0), "Ajustes");
  EXPECT_EQ(Text(form->Button_SaveSettings), "Guardar");
  EXPECT_EQ(Text(form->Edit_Port), std::to_string(port));
  EXPECT_EQ(Text(form->Label_Lang), "Language");
  EXPECT_EQ(form->Logic().StatusText(module->ReceiverStatus),
            "Puerto " + std::to_string(port) + ": OK");

  ::SendMessageA(form->Button_SaveSettings, BM_CLICK, 0, 0);
  EXPECT_THAT(boxes.boxes(),
              ElementsAre(ShownBox{"information", "Hecho",
                                   "To apply settings, restart application/service"}));
}

TEST_F(FormTest, EmptyLabelPortShowsNothing) {
  WriteFileBytes(LangPath("english.ini"), "[taldrum]\nLabel_Port=\n");
  Open(false);
  EXPECT_EQ(Text(form->Label_Port), "");
  EXPECT_LT(RectIn(form->Label_Port, form->TabSheet_Settings).width, 10);
}

TEST_F(FormTest, UnreadableLanguageFileShowsErrorAndLeavesThePageEmpty) {
  WriteFileBytes(LangPath("english.ini"), "[taldrum]\nLabel_Port=never\n");
  testing::UnreadableFile locked(LangPath("english.ini"));
  Open(false);
  EXPECT_THAT(boxes.boxes(), ElementsAre(ShownBox{"error", "Taldrum Application",
                                                  "Cannot open file \"" + LangPath("english.ini") +
                                                      "\". " + locked.reason() + "."}));
  EXPECT_EQ(Text(form->Edit_Port), "");
  EXPECT_EQ(Text(form->ComboBox_Lang), "");
  EXPECT_EQ(Text(form->Label_Port), "Listen port (UDP)");
  EXPECT_EQ(form->Logic().StatusText(TReceiverStatus{514, true, ""}), " 514: OK");
  EXPECT_TRUE(::IsWindowVisible(form->Handle));
}

TEST_F(FormTest, ShippedLanguagesInTheAnsiCodePageHaveEveryTextAndFit) {
  const std::string shipped = ExecutableFolder() + "lang\\";
  const Strings keys = {"TabSheet_Settings",
                        "Label_Port",
                        "Label_Buffer",
                        "Label_FileNameFormat",
                        "Label_Lang",
                        "Label_OnlySubstrings",
                        "Label_IgnoreSubstrings",
                        "Button_SaveSettings",
                        "Port",
                        "Done",
                        "SettingsSaveRestart"};
  // The files beside the executable are in Windows-1252, the window's code page for them.
  EXPECT_EQ(MemIniFile(shipped + "french.ini").ReadString("taldrum", "TabSheet_Settings", ""),
            "Param\xE8tres");
  EXPECT_EQ(MemIniFile(shipped + "german.ini").ReadString("taldrum", "Done", ""), "Gespeichert");
  for (const char* file : {"english.ini", "german.ini", "french.ini"}) {
    SCOPED_TRACE(file);
    const MemIniFile lang(shipped + file);
    for (const std::string& key : keys) {
      EXPECT_NE(lang.ReadString("taldrum", key, "\x01"), "\x01") << key;
    }
    WriteFileBytes(LangPath(file), ReadFileBytes(shipped + file));
    WriteFileBytes(dir / "taldrum.ini", std::string("[taldrum]\nlang=") + file + "\n");
    Open(false);
    EXPECT_EQ(form->PageCaption(0), lang.ReadString("taldrum", "TabSheet_Settings", ""));
    // No label runs into the control to its right, no caption is cut.
    RECT page;
    ::GetClientRect(form->TabSheet_Settings, &page);
    const std::pair<HWND, int> limits[] = {
        {form->Label_Port, 143},           {form->Label_Buffer, 270},
        {form->Label_FileNameFormat, 397}, {form->Label_Lang, page.right},
        {form->Label_OnlySubstrings, 270}, {form->Label_IgnoreSubstrings, page.right},
    };
    for (const auto& [label, limit] : limits) {
      EXPECT_EQ(Text(label), lang.ReadString("taldrum", form->NameOf(label), ""));
      EXPECT_LT(RectIn(label, form->TabSheet_Settings).right() + 4, limit) << form->NameOf(label);
    }
    HDC dc = ::GetDC(form->Button_SaveSettings);
    ::SelectObject(
        dc, reinterpret_cast<HFONT>(::SendMessageA(form->Button_SaveSettings, WM_GETFONT, 0, 0)));
    SIZE size{};
    const std::string caption = Text(form->Button_SaveSettings);
    ::GetTextExtentPoint32A(dc, caption.data(), static_cast<int>(caption.size()), &size);
    ::ReleaseDC(form->Button_SaveSettings, dc);
    EXPECT_LE(size.cx + 12, 75);
    Close();
  }
}

// Status bar ------------------------------------------------------------------------------------

class StatusPanelTest : public FormTest {
 protected:
  int TextWidth(const std::string& text) {
    HDC dc = ::GetDC(form->StatusBar1);
    HGDIOBJ old = ::SelectObject(dc, StatusFont());
    SIZE size{};
    ::GetTextExtentPoint32A(dc, text.data(), static_cast<int>(text.size()), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(form->StatusBar1, dc);
    return size.cx;
  }
  HFONT StatusFont() {
    return reinterpret_cast<HFONT>(::SendMessageA(form->StatusBar1, WM_GETFONT, 0, 0));
  }
};

TEST_F(StatusPanelTest, GreenWithPortOkOnAFreePort) {
  const int port = testing::FreeUdpPort();
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nport=" + std::to_string(port) + "\n");
  Open(true);
  ASSERT_TRUE(module->ReceiverStatus.Started);
  const std::string text = "Port " + std::to_string(port) + ": OK";
  EXPECT_EQ(form->Logic().StatusText(module->ReceiverStatus), text);

  const Image image = Grab(form->StatusBar1);
  const TRect r = form->StatusPanelRect();
  const COLORREF green = RGB(0, 255, 0);
  ASSERT_GT(r.Right - r.Left, 100);
  const int text_end = r.Left + 1 + TextWidth(text);
  ASSERT_LT(text_end + 2, r.Right);
  EXPECT_TRUE(image.Plain(r.Left, r.Top, r.Left + 1, r.Bottom, green));       // offset 1
  EXPECT_TRUE(image.Plain(r.Left, r.Top, r.Right, r.Top + 1, green));         // offset 1 down
  EXPECT_FALSE(image.Plain(r.Left + 1, r.Top, r.Left + 8, r.Bottom, green));  // the "P"
  EXPECT_TRUE(image.Plain(text_end + 1, r.Top, r.Right, r.Bottom, green));    // no " ..."
  // The status bar's own colour around the panel and in panel 1.
  EXPECT_EQ(image.at(image.width - 40, r.Top + 5), ::GetSysColor(COLOR_BTNFACE));
}

TEST_F(StatusPanelTest, RedWithTheBindErrorAndEllipsisOnATakenPort) {
  const int port = testing::FreeUdpPort();
  testing::PortHolder holder(port);
  ASSERT_TRUE(holder.holding());
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nport=" + std::to_string(port) + "\n");
  Open(true);
  ASSERT_FALSE(module->ReceiverStatus.Started);
  const std::string text = "Port " + std::to_string(port) +
                           ": Could not bind socket. Address and port are already in use.";
  EXPECT_EQ(form->Logic().StatusText(module->ReceiverStatus), text);

  const Image image = Grab(form->StatusBar1);
  const TRect r = form->StatusPanelRect();
  const COLORREF red = RGB(255, 0, 0);
  ASSERT_GT(TextWidth(text), r.Right - r.Left);
  EXPECT_FALSE(image.Plain(r.Left + 1, r.Top, r.Left + 8, r.Bottom, red));
  // " ..." covers the right end: drawn opaque 3 pixels left of its box, the box's last 3 pixels
  // plain. Compare with " ..." drawn alone the same way.
  const int width = TextWidth(" ...");
  const int height = r.Bottom - r.Top;
  const Image expected = Render(width, height, [&](HDC dc) {
    const RECT all{0, 0, width, height};
    HBRUSH brush = ::CreateSolidBrush(red);
    ::FillRect(dc, &all, brush);
    ::DeleteObject(brush);
    ::SelectObject(dc, StatusFont());
    ::SetTextColor(dc, ::GetSysColor(COLOR_BTNTEXT));
    ::SetBkColor(dc, red);
    ::ExtTextOutA(dc, -3, 1, ETO_CLIPPED | ETO_OPAQUE, &all, " ...", 4, nullptr);
  });
  EXPECT_TRUE(image.Part(r.Right - width, r.Top, r.Right, r.Bottom) == expected);
  EXPECT_TRUE(image.Plain(r.Right - 3, r.Top, r.Right, r.Bottom, red));
  EXPECT_FALSE(image.Plain(r.Right - width, r.Top, r.Right - 3, r.Bottom, red));
}

// Sender tabs -----------------------------------------------------------------------------------

TEST_F(FormTest, TwoInterleavingSendersAndOneOverUdp) {
  const int port = testing::FreeUdpPort();
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nport=" + std::to_string(port) + "\n");
  Open(true);
  ASSERT_TRUE(module->ReceiverStatus.Started);
  // Wine sends every loopback datagram from 127.0.0.1, so two senders come through the hook.
  Show("192.168.0.7", "<13>Jan  1 00:00:00 alpha: link up");
  Show("10.1.2.3",
       "<14>beta: temperature 41 \xB0"
       "C");
  Show("192.168.0.7", "<13>alpha: link down");
  Show("10.1.2.3", "");
  Show("192.168.0.7", "<11>alpha: two\r\nlines");
  // And one the whole way: datagram, listener, hand-over, filter, file, hook, tab.
  testing::SendDatagram("127.0.0.1", port, "<13>gamma: over the wire");
  ASSERT_TRUE(PumpUntil([this] { return TabContents.size() == 3 && !form->HasPendingLines(); }));

  EXPECT_EQ(TabTexts(), (Strings{"Settings", "192.168.0.7", "10.1.2.3", "127.0.0.1"}));
  EXPECT_EQ(form->ActivePage(), 0);
  EXPECT_EQ(form->NameOf(form->Page(1)), "_TabSheet0");
  EXPECT_EQ(form->NameOf(TabContents[1].Memo), "_Memo1");
  EXPECT_EQ(form->Page(2), TabContents[1].TabSheet);
  const LONG style = ::GetWindowLongA(TabContents[1].Memo, GWL_STYLE);
  EXPECT_TRUE(style & ES_READONLY);
  EXPECT_TRUE(style & ES_MULTILINE);
  EXPECT_TRUE(style & WS_VSCROLL);
  EXPECT_FALSE(style & (WS_HSCROLL | ES_AUTOHSCROLL));  // long lines wrap
  // Raised as far as a multi-line box goes.
  EXPECT_EQ(static_cast<DWORD>(::SendMessageA(TabContents[1].Memo, EM_GETLIMITTEXT, 0, 0)),
            0xFFFFFFFF);
  EXPECT_EQ(Text(TabContents[0].Memo),
            "<13>Jan  1 00:00:00 alpha: link up\r\n<13>alpha: link down\r\n"
            "<11>alpha: two\r\nlines\r\n");
  EXPECT_EQ(Text(TabContents[1].Memo),
            "<14>beta: temperature 41 \xB0"
            "C\r\n\r\n");
  EXPECT_EQ(Text(TabContents[2].Memo), "<13>gamma: over the wire\r\n");
  // The page fills its tab inside a border of 5 pixels.
  RECT page;
  ::GetClientRect(TabContents[1].TabSheet, &page);
  EXPECT_EQ(RectIn(TabContents[1].Memo, TabContents[1].TabSheet),
            Rect(5, 5, page.right - 10, page.bottom - 10));

  form->SetActivePage(1);
  ::SendMessageA(form->Handle, WM_NCACTIVATE, TRUE, 0);  // no window manager: draw it active
  const Image shot = Grab(form->Handle, true);
  EXPECT_TRUE(SaveBmp(shot, ExecutableFolder() + "desktop_win32_two_senders.bmp"));
}

TEST_F(FormTest, MiddleClicksCloseOnlySenderTabs) {
  Open(false);
  for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    Show(host, std::string("first from ") + host);
  }
  Show("10.0.0.3", "second from 10.0.0.3");
  ASSERT_EQ(form->PageCount(), 5);

  MiddleClickTab(0);  // the settings tab
  RECT last{};
  ::SendMessageA(form->PageControl1, TCM_GETITEMRECT, 4, reinterpret_cast<LPARAM>(&last));
  MiddleClickAt(last.right + 40, (last.top + last.bottom) / 2);  // the empty strip
  const POINT tab1 = TabCentre(1);
  ::SendMessageA(form->PageControl1, WM_RBUTTONUP, 0, MAKELPARAM(tab1.x, tab1.y));
  EXPECT_EQ(form->PageCount(), 5);

  // The active tab: the one to its left becomes active.
  form->SetActivePage(2);
  MiddleClickTab(2);
  EXPECT_EQ(TabTexts(), (Strings{"Settings", "10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  EXPECT_EQ(form->ActivePage(), 1);
  EXPECT_TRUE(::IsWindowVisible(form->Page(1)));
  EXPECT_TRUE(TabContents[1].Closed);
  EXPECT_FALSE(::IsWindow(TabContents[1].TabSheet));
  EXPECT_EQ(Text(TabContents[2].Memo), "first from 10.0.0.3\r\nsecond from 10.0.0.3\r\n");

  // An inactive tab: only it goes; the active one stays, those to its right keep their lines.
  MiddleClickTab(2);
  EXPECT_EQ(TabTexts(), (Strings{"Settings", "10.0.0.1", "10.0.0.4"}));
  EXPECT_EQ(form->ActivePage(), 1);
  EXPECT_EQ(form->Page(2), TabContents[3].TabSheet);
  EXPECT_EQ(Text(TabContents[3].Memo), "first from 10.0.0.4\r\n");

  // An inactive tab left of the active one: the active page stays the same page.
  form->SetActivePage(2);
  MiddleClickTab(1);
  EXPECT_EQ(TabTexts(), (Strings{"Settings", "10.0.0.4"}));
  EXPECT_EQ(form->ActivePage(), 1);
  EXPECT_TRUE(::IsWindowVisible(TabContents[3].TabSheet));

  // The active first sender tab: the settings tab becomes active.
  MiddleClickTab(1);
  EXPECT_EQ(TabTexts(), Strings{"Settings"});
  EXPECT_EQ(form->ActivePage(), 0);
  EXPECT_TRUE(::IsWindowVisible(form->TabSheet_Settings));
  EXPECT_EQ(TabContents.size(), 4u);
}

TEST_F(FormTest, ClosedSendersNextMessageOpensANewTab) {
  Open(false);
  Show("10.0.0.1", "one");
  Show("10.0.0.2", "other");
  MiddleClickTab(1);
  Show("10.0.0.1", "two");
  EXPECT_EQ(TabTexts(), (Strings{"Settings", "10.0.0.2", "10.0.0.1"}));
  ASSERT_EQ(TabContents.size(), 3u);
  EXPECT_TRUE(TabContents[0].Closed);
  EXPECT_EQ(form->NameOf(TabContents[2].TabSheet), "_TabSheet2");
  EXPECT_EQ(form->Page(2), TabContents[2].TabSheet);
  EXPECT_EQ(Text(TabContents[2].Memo), "two\r\n");
  EXPECT_EQ(form->ActivePage(), 0);
}

TEST_F(FormTest, OneLinePerMessageNewestInView) {
  Open(false);
  Show("10.0.0.1", "");
  Show("10.0.0.1", "after an empty first");
  for (int i = 0; i < 2000; ++i) ShowFunction("10.0.0.1", "line " + std::to_string(i));
  Show("10.0.0.1", std::string("nul\0byte", 8));  // the box ends a text at a NUL
  HWND memo = TabContents[0].Memo;
  const std::string text = Text(memo);
  EXPECT_EQ(text.substr(0, 24), "\r\nafter an empty first\r\n");
  EXPECT_EQ(text.substr(text.size() - 27), "line 1998\r\nline 1999\r\nnul\r\n");
  EXPECT_EQ(::SendMessageA(memo, EM_GETLINECOUNT, 0, 0), 2004);  // and the empty one after

  // Appended while hidden; shown at its end once the tab is opened.
  auto newest_in_view = [memo] {
    RECT client;
    ::GetClientRect(memo, &client);
    const LRESULT bottom =
        ::SendMessageA(memo, EM_CHARFROMPOS, 0, MAKELPARAM(2, client.bottom - 2));
    const LRESULT count = ::SendMessageA(memo, EM_GETLINECOUNT, 0, 0);
    return static_cast<LRESULT>(HIWORD(bottom)) >= count - 2 &&
           ::SendMessageA(memo, EM_GETFIRSTVISIBLELINE, 0, 0) > 0;
  };
  form->SetActivePage(1);
  Pump();
  EXPECT_TRUE(newest_in_view());
  Show("10.0.0.1", "while visible");
  EXPECT_TRUE(newest_in_view());
  EXPECT_EQ(Text(memo).substr(Text(memo).size() - 15), "while visible\r\n");
}

TEST_F(FormTest, HandOverPendingAtExitStillReachesTheWindow) {
  const int port = testing::FreeUdpPort();
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nport=" + std::to_string(port) + "\n");
  Open(true);
  for (int i = 0; i < 3; ++i) testing::SendDatagram("127.0.0.1", port, "late " + std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // received, not yet handed over
  module.reset();  // stops the listener, carrying out what it had received
  ASSERT_TRUE(PumpUntil([this] { return !form->HasPendingLines(); }));
  ASSERT_EQ(TabContents.size(), 1u);
  EXPECT_EQ(Text(TabContents[0].Memo), "late 0\r\nlate 1\r\nlate 2\r\n");
}

// The program itself: window, then receiver; at the close the receiver goes first, and the
// process ends.
TEST(ApplicationTest, StartsShowsAMessageAndClosesInOrder) {
  TempDir dir;
  const std::string exe = dir / "taldrum_application.exe";
  ASSERT_TRUE(
      ::CopyFileA((ExecutableFolder() + "taldrum_application.exe").c_str(), exe.c_str(), FALSE));
  const int port = testing::FreeUdpPort();
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\r\nport=" + std::to_string(port) +
                                          "\r\nfile_name_format=%\\'m.log'\r\n");
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  std::string command = "\"" + exe + "\"";
  ASSERT_TRUE(::CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               dir.path().c_str(), &startup, &process));
  HWND window = nullptr;
  for (int i = 0; i < 500 && window == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    HWND found = ::FindWindowA("TForm1", "Taldrum Application");
    DWORD owner = 0;
    ::GetWindowThreadProcessId(found, &owner);
    if (found != nullptr && owner == process.dwProcessId && ::IsWindowVisible(found)) {
      window = found;
    }
  }
  ASSERT_NE(window, nullptr);
  testing::SendDatagram("127.0.0.1", port, "to the program");
  bool stored = false;
  for (int i = 0; i < 500 && !stored; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stored = ReadFileBytes(dir / "127.0.0.1\\m.log") == "to the program\r\n";
  }
  EXPECT_TRUE(stored);

  ::PostMessageA(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  EXPECT_THAT(testing::LogTexts(dir / "audit.log"),
              ElementsAre("Starting", "File format = %\\'m.log'",
                          "Syslog port = UDP " + std::to_string(port) + ", active",
                          "File name change interval = 0 ms, inactive", "Exiting"));
  EXPECT_EQ(ReadFileBytes(dir / "error.log"), "");
}

TEST(Win32MainThreadQueueTest, HandOversRunOnTheMainThreadInOrder) {
  Win32MainThreadQueue queue;
  testing::ExpectHandOversRunOnTheMainThreadInOrder(
      queue, [&](const std::function<bool()>& done) { return PumpUntil(done); });
}

}  // namespace
}  // namespace taldrum
