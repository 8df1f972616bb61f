// The service host: the command line, the texts it reports, and the platform's service object
// that runs the receiver module as a service (service-posix.cc: systemd; service-win32.cc: the
// Windows service control manager).
#ifndef TALDRUM_SERVICE_SERVICE_H_
#define TALDRUM_SERVICE_SERVICE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/main_thread.h"
#include "core/taldrum_main.h"

namespace taldrum {

/// The name under which the service manager knows the service.
inline constexpr char kServiceName[] = "Taldrum";
/// The name the service manager shows.
inline constexpr char kServiceDisplayName[] = "Taldrum Service";

inline constexpr char kInstalledText[] = "Service installed successfully";
inline constexpr char kUninstalledText[] = "Service uninstalled successfully";

/// True where --help and --version are answered (Linux). On Windows they stay what any other
/// argument is there: a run that the service control manager did not start.
extern const bool kAnswersInformationRequests;

/// The exit code of a run that failed.
inline constexpr int kExitFailure = 1;
/// The exit code of a command line that asks for nothing the program does.
inline constexpr int kExitUsage = 2;

enum class ServiceRun { kService, kInstall, kUninstall };

/// What the arguments after the program name ask for.
struct CommandLine {
  ServiceRun run = ServiceRun::kService;
  /// No success message; failures are still reported.
  bool silent = false;
};

/// True when `argument` is "/" or "-" followed by `word` in any letter case, and nothing more.
bool IsSwitch(std::string_view argument, std::string_view word);

/// INSTALL wins over UNINSTALL; SILENT counts only with one of them; everything else is ignored.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

/// The first argument that is none of the switches; nullopt when every one is a switch.
std::optional<std::string> UnknownArgument(const std::vector<std::string>& arguments);

/// "System Error.  Code: <code>." + line_break + `description` without its trailing blanks, line
/// breaks and full stops; "A call to an OS function failed" when `code` is 0.
std::string SystemFailureText(int code, std::string_view description, std::string_view line_break);

/// "Service "Taldrum Service" failed to install with error: "<failure>"".
std::string InstallFailedText(std::string_view failure);
/// "Service "Taldrum Service" failed to uninstall with error: "<failure>"".
std::string UninstallFailedText(std::string_view failure);

/// The receiver module as the service host runs it: started when this is made, before the run is
/// chosen, started anew on a reload, shut down when this is destroyed. Main thread only.
class ServiceReceiver {
 public:
  /// `environment` makes the module's environment for each start.
  explicit ServiceReceiver(std::function<ReceiverEnvironment()> environment);
  ServiceReceiver(const ServiceReceiver&) = delete;
  ServiceReceiver& operator=(const ServiceReceiver&) = delete;

  /// Why the running module does not listen as its settings ask; empty when it does.
  const std::string& StartFailure() const { return module_->StartFailure(); }
  /// Shuts the module down ("Exiting") and starts a new one from the settings as they are now.
  /// Listening sockets whose ports stay are handed on, so that what arrives meanwhile waits in
  /// them and is stored by the new module.
  void Reload();

 private:
  std::function<ReceiverEnvironment()> environment_;
  std::unique_ptr<TDataModule_Main> module_;
};

/// The service object: owns the main thread's event loop and carries out the run that the command
/// line chose. Created on the main thread before the receiver module, destroyed after it.
class TTaldrum {
 public:
  TTaldrum() = default;
  TTaldrum(const TTaldrum&) = delete;
  TTaldrum& operator=(const TTaldrum&) = delete;
  virtual ~TTaldrum() = default;

  /// The main thread's hand-over, for the receiver module; lives as long as this object.
  virtual MainThreadQueue& MainThread() = 0;
  /// Main thread: a failure that escaped a handler of the receiver module.
  virtual void HandleException(const std::string& message) = 0;
  /// Main thread: how the platform also shows the receiver's audit and error lines; empty: not.
  virtual std::function<void(std::string_view log, std::string_view text)> LogLine() {
    return {};
  }
  /// Main thread: the install, uninstall or service run of `receiver`; returns the process's
  /// exit code. A service run whose receiver does not listen as asked ends as failed.
  virtual int Execute(const CommandLine& command_line, ServiceReceiver& receiver) = 0;
};

/// The platform's service object. Call before any other thread exists.
std::unique_ptr<TTaldrum> CreateTaldrum();

}  // namespace taldrum

#endif  // TALDRUM_SERVICE_SERVICE_H_
