/*
 * Takes the window and the receiver through start, loop and stop over a toolkit. Start() makes the
 * window before the receiver, whose callbacks reach into the toolkit and its tabs, and shows it
 * last. Stop() therefore destroys the receiver first and the window after it.
 */
#include "desktop/application.h"

#include <exception>

namespace taldrum {

int DesktopApplication::Run(DesktopToolkit& toolkit, const std::string& directory) {
  int result = 0;
  try {
    Start(toolkit, directory);
    result = toolkit.RunLoop();
    // Stopping inside the try lets a failure here reach the error box too. After a clean stop the
    // second call finds both pointers null and does nothing.
    Stop();
  } catch (const std::exception& error) {
    toolkit.ShowExceptionBox(error.what());
    result = 1;
  }
  Stop();
  return result;
}

void DesktopApplication::Start(DesktopToolkit& toolkit, const std::string& directory,
                               bool receiver) {
  toolkit_ = &toolkit;
  toolkit.CreateForm(directory);
  status_ = TReceiverStatus();
  if (receiver) {
    ReceiverEnvironment environment;
    environment.directory = directory;
    environment.main_thread = &toolkit.MainThread();
    environment.handle_exception = [&toolkit](const std::string& message) {
      toolkit.ShowExceptionBox(message);
    };
    environment.forward_state = [&toolkit](const std::string& state) {
      toolkit.Tabs().SetForwardState(state);
    };
    environment.ShowFunction = toolkit.Tabs().Hook();
    receiver_ = std::make_unique<TDataModule_Main>(std::move(environment));
    // Copied, because the window goes on reading the status after the receiver is gone.
    status_ = receiver_->ReceiverStatus;
  }
  toolkit.ShowForm(status_);
}

void DesktopApplication::Stop() {
  receiver_.reset();
  if (toolkit_ != nullptr) toolkit_->DestroyForm();
  toolkit_ = nullptr;
}

}  // namespace taldrum
