/*
 * Ties the application to one Win32 form: CreateForm() must come before ShowForm(), while
 * ShowExceptionBox() also works without a form, then giving the box no owner.
 */
#include "desktop/win32/win32_desktop.h"

namespace taldrum {

Win32Desktop::Win32Desktop(DesktopApplication& application) : application_(application) {
  InitControls();
}

void Win32Desktop::CreateForm(const std::string& directory) {
  form_ = std::make_unique<TForm1>(directory);
  form_->OnSessionEnd = [this] { application_.StopReceiver(); };
}

void Win32Desktop::ShowForm(const TReceiverStatus& status) {
  form_->SetReceiverStatus(&status);
  form_->Show();
}

int Win32Desktop::RunLoop() {
  MSG message;
  while (::GetMessageA(&message, nullptr, 0, 0) > 0) DispatchThreadMessage(message, Form1());
  // The loop ended on WM_QUIT, whose wParam carries the exit code.
  return static_cast<int>(message.wParam);
}

void Win32Desktop::ShowExceptionBox(const std::string& message) {
  taldrum::ShowExceptionBox(message, form_ ? form_->Handle : nullptr);
}

}  // namespace taldrum
