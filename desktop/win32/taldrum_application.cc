// taldrum_application: the receiver with its window.
#include <windows.h>

#include <exception>
#include <memory>

#include "core/platform.h"
#include "core/taldrum_main.h"
#include "desktop/win32/main_form.h"
#include "desktop/win32/win32_main_thread.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  int result = 0;
  try {
    taldrum::InitControls();
    taldrum::Win32MainThreadQueue main_thread;
    const std::string directory = taldrum::ExecutableDirectory();
    // The window first: it installs the display hook before the receiver can hand anything over.
    auto form = std::make_unique<taldrum::TForm1>(directory);
    taldrum::ReceiverEnvironment environment;
    environment.directory = directory;
    environment.main_thread = &main_thread;
    environment.handle_exception = taldrum::ShowExceptionBox;
    auto receiver = std::make_unique<taldrum::TDataModule_Main>(std::move(environment));
    form->SetReceiverStatus(&receiver->ReceiverStatus);
    form->Show();
    MSG message;
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) taldrum::DispatchThreadMessage(message);
    result = static_cast<int>(message.wParam);
    // The receiver goes first, so its listener has stopped before the window it shows in.
    receiver.reset();
    form.reset();
  } catch (const std::exception& error) {
    taldrum::ShowExceptionBox(error.what());
    result = 1;
  }
  taldrum::TabContents.clear();
  return result;
}
