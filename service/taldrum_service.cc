// taldrum_service: the receiver without a window, run by the system's service manager. With
// /INSTALL or /UNINSTALL (also "-", any case) it registers or removes itself; /SILENT drops the
// success message. On Linux, --help and --version tell what it is.
#include <exception>
#include <iostream>
#include <optional>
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
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Where the host answers --help, an argument it does not know is a mistake, not a run: a typo
  // must not start a receiver as root beside the real one.
  if (taldrum::kAnswersInformationRequests) {
    if (const std::optional<std::string> wrong = taldrum::UnknownArgument(arguments)) {
      std::cerr << "taldrum_service: unknown argument \"" << *wrong << "\"\n"
                << taldrum::UsageLine(taldrum::Program::kService)
                << "\nTry \"taldrum_service --help\" for more information.\n";
      return taldrum::kExitUsage;
    }
  }
  // The service object owns the main thread's loop, so it is made first and dies last.
  std::unique_ptr<taldrum::TTaldrum> Taldrum = taldrum::CreateTaldrum();
  int exit_code;
  {
    const auto environment = [&] {
      taldrum::ReceiverEnvironment environment;
      environment.main_thread = &Taldrum->MainThread();
      environment.handle_exception = [&](const std::string& message) {
        Taldrum->HandleException(message);
      };
      environment.log_line = Taldrum->LogLine();
      environment.retention = true;
      // Stored within about 30 ms rather than 10: at everyday rates a third of the wake-ups.
      environment.gather_rounds = 3;
      return environment;
    };
    // Every run receives, install runs included: the module listens before the arguments are
    // looked at, and until the run is over.
    taldrum::ServiceReceiver DataModule_Main(environment);
    try {
      exit_code = Taldrum->Execute(taldrum::ParseCommandLine(arguments), DataModule_Main);
    } catch (const std::exception& error) {
      // Whatever the run lets out still ends with the module's shut-down.
      Taldrum->HandleException(error.what());
      exit_code = taldrum::kExitFailure;
    }
  }
  return exit_code;
}
