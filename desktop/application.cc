#include "desktop/application.h"

#include <exception>

#include "desktop/sender_tabs.h"

namespace taldrum {

int DesktopApplication::Run(DesktopToolkit& toolkit, const std::string& directory) {
  int result = 0;
  try {
    toolkit.CreateForm(directory);
    ReceiverEnvironment environment;
    environment.directory = directory;
    environment.main_thread = &toolkit.MainThread();
    environment.handle_exception = [&toolkit](const std::string& message) {
      toolkit.ShowExceptionBox(message);
    };
    environment.forward_state = [&toolkit](const std::string& state) {
      toolkit.ShowForwardState(state);
    };
    receiver_ = std::make_unique<TDataModule_Main>(std::move(environment));
    status_ = receiver_->ReceiverStatus;
    toolkit.ShowForm(status_);
    result = toolkit.RunLoop();
    receiver_.reset();
    toolkit.DestroyForm();
  } catch (const std::exception& error) {
    toolkit.ShowExceptionBox(error.what());
    result = 1;
  }
  receiver_.reset();
  toolkit.DestroyForm();
  return result;
}

}  // namespace taldrum
