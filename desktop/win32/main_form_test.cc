// What only the Win32 window has: its controls' own properties and fonts, failed saves on
// Windows, and the program itself (its close, the end of the session). Runs under Wine with an X
// server (scripts/test-windows.sh starts one). The shared behaviour is in
// desktop/window_conformance_test.cc.
#include "desktop/win32/main_form.h"

#include <commctrl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/main_thread_conformance.h"
#include "core/platform.h"
#include "testing/test_boxes-win32.h"
#include "testing/test_util.h"
#include "core/win32_main_thread.h"
#include "desktop/window_driver.h"

namespace taldrum {
namespace {

using ::testing::ElementsAre;
using testing::ReadFileBytes;
using testing::ShownBox;
using testing::TempDir;
using testing::WriteFileBytes;

class Win32FormTest : public ::testing::Test {
 protected:
  Win32FormTest() : window(testing::MakeWindowDriver()) {}
  ~Win32FormTest() override { window->Close(); }
  TForm1& Form() { return testing::FormOf(*window); }
  std::string LangPath(const std::string& name) const { return dir / ("lang\\" + name); }

  TempDir dir;
  std::unique_ptr<testing::WindowDriver> window;
};

TEST_F(Win32FormTest, FrameFontsAndControlsAsDesigned) {
  window->Open(dir.path(), false);
  // Centred on the screen, resizable, in the button-face colour.
  RECT outer;
  ::GetWindowRect(Form().Handle, &outer);
  EXPECT_NEAR(outer.left + outer.right, ::GetSystemMetrics(SM_CXSCREEN), 1);
  EXPECT_NEAR(outer.top + outer.bottom, ::GetSystemMetrics(SM_CYSCREEN), 1);
  EXPECT_EQ(::GetClassLongPtrA(Form().Handle, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
  EXPECT_TRUE(::GetWindowLongA(Form().Handle, GWL_STYLE) & WS_THICKFRAME);
  EXPECT_EQ(::SendMessageA(Form().ComboBox_Lang, CB_GETITEMHEIGHT, 0, 0), 13);
  // Every control takes the window's font: Tahoma, 11 pixels high.
  for (HWND control : {Form().Label_Port, Form().Edit_Port, Form().ComboBox_Lang,
                       Form().Memo_OnlySubstrings, Form().Button_SaveSettings,
                       Form().PageControl1}) {
    LOGFONTA font{};
    ::GetObjectA(reinterpret_cast<HFONT>(::SendMessageA(control, WM_GETFONT, 0, 0)), sizeof font,
                 &font);
    EXPECT_STREQ(font.lfFaceName, "Tahoma") << Form().NameOf(control);
    EXPECT_EQ(font.lfHeight, -11) << Form().NameOf(control);
  }
  // No smaller than 560 x 350 outside.
  ::SetWindowPos(Form().Handle, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
  ::GetWindowRect(Form().Handle, &outer);
  EXPECT_EQ(outer.right - outer.left, 560);
  EXPECT_EQ(outer.bottom - outer.top, 350);
  EXPECT_TRUE(testing::SavePng(window->Grab(), testing::ScreenshotPath("window-windows-settings.png")));
}

TEST_F(Win32FormTest, SenderBoxesAreReadOnlyBoxesOfTheirOwn) {
  window->Open(dir.path(), false);
  window->Tabs().Hook()("10.0.0.1", "one");
  ASSERT_TRUE(window->Settle());
  HWND box = Form().Box(0)->Handle();
  const LONG style = ::GetWindowLongA(box, GWL_STYLE);
  EXPECT_TRUE(style & WS_VSCROLL);
  EXPECT_FALSE(style & WS_HSCROLL);  // long lines wrap
  EXPECT_TRUE(::GetWindowLongA(box, GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
  EXPECT_EQ(Form().NameOf(box), "_Memo0");
}

TEST_F(Win32FormTest, LanguageFilesInTheAnsiCodePage) {
  // The files beside the executable are in Windows-1252, the window's code page for them.
  const std::string shipped = ExecutableDirectory() + "lang\\";
  EXPECT_EQ(MemIniFile(shipped + "french.ini").ReadString("taldrum", "TabSheet_Settings", ""),
            "Param\xE8tres");
  EXPECT_EQ(MemIniFile(shipped + "german.ini").ReadString("taldrum", "Done", ""), "Gespeichert");
  WriteFileBytes(LangPath("english.ini"), "[taldrum]\r\nLabel_Buffer=B\xFA" "fer (bytes)\r\n");
  window->Open(dir.path(), false);
  EXPECT_EQ(window->Text("Label_Buffer"), "B\xFA" "fer (bytes)");
}

TEST_F(Win32FormTest, FailedSaveShowsTheErrorAndKeepsTheFile) {
  const std::string path = dir / "taldrum.ini";
  const std::string before = "[taldrum]\r\nport=1514\r\n";
  const std::string denied =
      "Cannot create file \"" + path + "\". " + SystemErrorText(ERROR_ACCESS_DENIED) + ".";
  WriteFileBytes(path, before);
  window->Open(dir.path(), false);
  window->SetText("Edit_Port", "2000");

  // A read-only file is kept as it is.
  ASSERT_TRUE(::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
  window->ClickButton("Button_SaveSettings");
  ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // The new content cannot be written: a folder stands where it would go first.
  const std::string temp = path + ".tmp" + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryA(temp.c_str(), nullptr));
  window->ClickButton("Button_SaveSettings");

  EXPECT_THAT(window->Boxes(), ElementsAre(ShownBox{"error", "Taldrum Application", denied},
                                           ShownBox{"error", "Taldrum Application", denied}));
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_TRUE(::IsWindowVisible(Form().Handle));  // the window carries on
  EXPECT_TRUE(::IsWindowEnabled(Form().Handle));
}

TEST_F(Win32FormTest, CloseEndsTheLoopAndLeavesTheWindowToTheProgram) {
  window->Open(dir.path(), false);
  ::SendMessageA(Form().Handle, WM_CLOSE, 0, 0);
  MSG message;
  EXPECT_TRUE(::PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  // The window still exists for the receiver's last messages; the program destroys it last.
  EXPECT_TRUE(::IsWindow(Form().Handle));
  EXPECT_FALSE(::IsWindowVisible(Form().Handle));
}

// The program itself ---------------------------------------------------------------------------

// taldrum_application.exe, copied into a folder of its own, started and found on screen.
class ApplicationTest : public ::testing::Test {
 protected:
  ~ApplicationTest() override {
    if (process.hProcess != nullptr) {
      ::TerminateProcess(process.hProcess, 1);
      ::WaitForSingleObject(process.hProcess, 10000);
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
    }
  }

  void Start() {
    const std::string exe = dir / "taldrum_application.exe";
    ASSERT_TRUE(::CopyFileA((ExecutableDirectory() + "taldrum_application.exe").c_str(),
                            exe.c_str(), FALSE));
    port = testing::FreeUdpPort();
    WriteFileBytes(dir / "taldrum.ini", "[taldrum]\r\nport=" + std::to_string(port) +
                                            "\r\nfile_name_format=%\\'m.log'\r\n");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    std::string command = "\"" + exe + "\"";
    ASSERT_TRUE(::CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 dir.path().c_str(), &startup, &process));
    for (int i = 0; i < 3000 && window == nullptr; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      HWND found = ::FindWindowA("TForm1", "Taldrum Application");
      DWORD owner = 0;
      ::GetWindowThreadProcessId(found, &owner);
      if (found != nullptr && owner == process.dwProcessId && ::IsWindowVisible(found)) {
        window = found;
      }
    }
    ASSERT_NE(window, nullptr);
  }

  // Sends `count` datagrams and waits until they are in the message file.
  bool SendAndStore(int count) {
    std::string expected;
    for (int i = 0; i < count; ++i) {
      const std::string text = "message " + std::to_string(i);
      testing::SendDatagram("127.0.0.1", port, text);
      expected += text + "\r\n";
    }
    for (int i = 0; i < 3000; ++i) {
      if (ReadFileBytes(dir / "127.0.0.1\\m.log") == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<std::string> AuditLog() { return testing::LogTexts(dir / "audit.log"); }
  std::vector<std::string> FullAuditLog() {
    return {"Starting", "File format = %\\'m.log'",
            "Syslog port = UDP " + std::to_string(port) + ", active",
            "File name change interval = 0 ms, inactive", "Exiting"};
  }

  TempDir dir;
  int port = 0;
  PROCESS_INFORMATION process{};
  HWND window = nullptr;
};

// Window, then receiver; at the close the receiver goes first, and the process ends.
TEST_F(ApplicationTest, StartsShowsAMessageAndClosesInOrder) {
  Start();
  EXPECT_TRUE(SendAndStore(1));
  ::PostMessageA(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(AuditLog(), FullAuditLog());
  EXPECT_EQ(ReadFileBytes(dir / "error.log"), "");
}

// The session ends: once the window has answered WM_ENDSESSION the system may end the process at
// any moment, so by then the receiver has stopped, stored what came and written "Exiting".
TEST_F(ApplicationTest, EndOfTheSessionRunsTheExitBeforeTheWindowAnswers) {
  Start();
  EXPECT_TRUE(SendAndStore(20));
  EXPECT_EQ(::SendMessageA(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(AuditLog().size(), 4u);  // asked, not yet ending
  ::SendMessageA(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(AuditLog(), FullAuditLog());
  // As Windows would.
  ::TerminateProcess(process.hProcess, 0);
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(AuditLog(), FullAuditLog());
  EXPECT_EQ(ReadFileBytes(dir / "error.log"), "");
}

TEST(Win32MainThreadQueueTest, HandOversRunOnTheMainThreadInOrder) {
  Win32MainThreadQueue queue;
  auto window = testing::MakeWindowDriver();
  testing::ExpectHandOversRunOnTheMainThreadInOrder(
      queue, [&](const std::function<bool()>& done) { return window->PumpUntil(done); });
}

}  // namespace
}  // namespace taldrum
