// taldrum_service: the receiver without a window, run by the system's service manager. With
// /INSTALL or /UNINSTALL (also "-", any case) it registers or removes itself; /SILENT drops the
// success message. On Linux, --help and --version tell what it is.
#include <exception>
#include <string>
#include <vector>

#include "core/program_info.h"
#include "core/taldrum_main.h"
#include "service/service.h"

int main(int argc, char** argv) {
  // Where the host answers them, --help and --version start nothing: no receiver, no log line.
  if (taldrum::kAnswersInformationRequests &&
      taldrum::AnswerInformationRequest(taldrum::Program::kService, argc, argv)) {
    return 0;
  }
  // The service object owns the main thread's loop, so it is made first and dies last.
  std::unique_ptr<taldrum::TTaldrum> Taldrum = taldrum::CreateTaldrum();
  int exit_code;
  {
    taldrum::ReceiverEnvironment environment;
    environment.main_thread = &Taldrum->MainThread();
    environment.handle_exception = [&](const std::string& message) {
      Taldrum->HandleException(message);
    };
    // Every run receives, install runs included: the module listens before the arguments are
    // looked at, and until the run is over.
    taldrum::TDataModule_Main DataModule_Main(std::move(environment));
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
      exit_code = Taldrum->Execute(taldrum::ParseCommandLine(arguments));
    } catch (const std::exception& error) {
      // Whatever the run lets out still ends with the module's shut-down.
      Taldrum->HandleException(error.what());
      exit_code = taldrum::kExitFailure;
    }
  }
  return exit_code;
}
