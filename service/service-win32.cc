// The service host on Windows: the service control manager's service "Taldrum", its registration
// from the command line, and the message boxes and event-log entries that report on them.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "core/win32_main_thread.h"
#include "service/service.h"

namespace taldrum {

namespace {

// The one place where a Windows error code becomes the failure text of a run.
std::string FailureText(DWORD code) {
  const int number = static_cast<int>(code);
  return SystemFailureText(number, SystemErrorText(number), "\r\n");
}

// The executable's file name with its extension: the event source of the process's failures.
std::string ExecutableFileName() {
  const std::string path = ExecutablePath().value_or("");
  const size_t cut = path.find_last_of("\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// One error entry in the application event log.
void LogEvent(const std::string& source, const std::string& text) {
  HANDLE log = ::RegisterEventSourceA(nullptr, source.c_str());
  if (log == nullptr) return;
  const char* strings[] = {text.c_str()};
  ::ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
}

// Waits until the box is closed; the main thread's hand-overs go on meanwhile (see Win32MainThreadQueue).
void ShowBox(const std::string& text, const char* caption, UINT icon) {
  ::MessageBoxA(nullptr, text.c_str(), caption, MB_OK | icon);
}

class ScopedServiceHandle {
 public:
  explicit ScopedServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScopedServiceHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  ScopedServiceHandle(const ScopedServiceHandle&) = delete;
  ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// Control codes on their way from the dispatcher thread to the service thread.
class ControlQueue {
 public:
  void Push(DWORD code) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(code);
    }
    arrived_.notify_one();
  }
  DWORD Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [this] { return !codes_.empty(); });
    return Take();
  }
  std::optional<DWORD> TryTake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (codes_.empty()) return std::nullopt;
    return Take();
  }

 private:
  DWORD Take() {
    const DWORD code = codes_.front();
    codes_.pop_front();
    return code;
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<DWORD> codes_;  // guarded by mutex_
};

class Win32Taldrum;
Win32Taldrum* Taldrum = nullptr;  // the process's one service object, for the system's callbacks

class Win32Taldrum : public TTaldrum {
 public:
  Win32Taldrum() { Taldrum = this; }
  ~Win32Taldrum() override { Taldrum = nullptr; }

  MainThreadQueue& MainThread() override { return loop_; }

  // Before the arguments are looked at, nobody knows whether a person is there to read a box:
  // such failures wait until the run is chosen.
  void HandleException(const std::string& message) override {
    switch (failures_) {
      case FailureChannel::kUndecided:
        pending_failures_.push_back(message);
        break;
      case FailureChannel::kEventLog:
        LogEvent(ExecutableFileName(), message);
        break;
      case FailureChannel::kBox:
        ShowBox(message, "Application Error", MB_ICONERROR);
        break;
    }
  }

  int Execute(const CommandLine& command_line, ServiceReceiver& receiver) override {
    const bool service = command_line.run == ServiceRun::kService;
    failures_ = service ? FailureChannel::kEventLog : FailureChannel::kBox;
    std::vector<std::string> pending;
    pending.swap(pending_failures_);
    for (const std::string& message : pending) HandleException(message);
    if (service) {
      start_failure_ = receiver.StartFailure();
      return RunService();
    }
    return Register(command_line.run == ServiceRun::kInstall, command_line.silent);
  }

 private:
  enum class FailureChannel { kUndecided, kEventLog, kBox };

  int Register(bool install, bool silent) {
    ScopedServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager.get() == nullptr) {
      // As a failure nobody handled: shown even to a silent run.
      ShowBox(FailureText(::GetLastError()), "Application Error", MB_ICONERROR);
      return kExitFailure;
    }
    DWORD error = ERROR_SUCCESS;
    if (install) {
      // Registered without its path, the service could never start.
      const std::optional<std::string> path = ExecutablePath();
      if (!path) {
        error = ::GetLastError();
      } else {
        const std::string image = "\"" + *path + "\"";
        ScopedServiceHandle service(
            ::CreateServiceA(manager.get(), kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                             image.c_str(), nullptr, nullptr, nullptr, nullptr, ""));
        if (service.get() == nullptr) {
          error = ::GetLastError();
        } else {
          error = SetRecovery(service.get());
          // Without its recovery the service is not what an install promises; removed again, it
          // is not in the way of a second try.
          if (error != ERROR_SUCCESS) ::DeleteService(service.get());
        }
      }
    } else {
      ScopedServiceHandle service(::OpenServiceA(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
      if (service.get() == nullptr || !::DeleteService(service.get())) error = ::GetLastError();
    }
    if (error != ERROR_SUCCESS) {
      const std::string failure = FailureText(error);
      ShowBox(install ? InstallFailedText(failure) : UninstallFailedText(failure), "Error",
              MB_ICONERROR);
      return kExitFailure;
    }
    if (!silent) {
      ShowBox(install ? kInstalledText : kUninstalledText, "Information", MB_ICONINFORMATION);
    }
    return 0;
  }

  // A receiver that could not listen, and anything else that ends the process or the service with
  // a failure, is retried by the service control manager after a pause in which whatever held the
  // port may let it go; the count of failures starts anew after a day without one. A stop that
  // someone asked for stays a stop. Returns the error that kept the actions out.
  static DWORD SetRecovery(SC_HANDLE service) {
    SC_ACTION restart[3];
    for (SC_ACTION& action : restart) action = {SC_ACTION_RESTART, 5000};
    SERVICE_FAILURE_ACTIONSA actions{};
    actions.dwResetPeriod = 24 * 60 * 60;
    actions.cActions = 3;  // the last one also stands for every later failure
    actions.lpsaActions = restart;
    if (!::ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
      return ::GetLastError();
    }
    // Without it only a crash counts as a failure, not a stop whose exit code says one. A system
    // that does not know the setting (Wine refuses it as an invalid parameter) still restarts a
    // crashed service, which is worth more than no service: the install stands, and the event log
    // says what is missing.
    SERVICE_FAILURE_ACTIONS_FLAG on_stop{TRUE};
    if (!::ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_stop)) {
      LogEvent(kServiceName, std::string(kServiceDisplayName) +
                                 " will be restarted after a crash only, not after a failed "
                                 "start: " +
                                 FailureText(::GetLastError()));
    }
    return ERROR_SUCCESS;
  }

  // The dispatcher blocks on a thread of its own for the service's whole life; the main thread
  // meanwhile runs the receiver. The receiver goes only after the service was reported stopped.
  int RunService() {
    DWORD dispatcher_error = ERROR_SUCCESS;
    std::thread dispatcher([this, &dispatcher_error] {
      SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(kServiceName), &ServiceMain},
                                      {nullptr, nullptr}};
      if (!::StartServiceCtrlDispatcherA(table)) dispatcher_error = ::GetLastError();
      loop_.Quit();
    });
    loop_.Run();
    dispatcher.join();
    // A run that the service control manager did not start (1063) ends here, successfully as
    // ever: it was no service run, whether its receiver listened or not.
    if (dispatcher_error != ERROR_SUCCESS) {
      LogEvent(ExecutableFileName(), SystemErrorText(static_cast<int>(dispatcher_error)));
      return 0;
    }
    return start_failure_.empty() ? 0 : kExitFailure;
  }

  // The system's thread for the service: registers the control handler and waits for the
  // service thread.
  static void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
    if (Taldrum == nullptr || argc < 1 || ::lstrcmpiA(argv[0], kServiceName) != 0) return;
    Taldrum->ServiceMainOf(argv[0]);
  }

  void ServiceMainOf(const char* name) {
    status_handle_ = ::RegisterServiceCtrlHandlerA(name, &ServiceControlHandler);
    if (status_handle_ == nullptr) {
      LogEvent(kServiceName, SystemErrorText(static_cast<int>(::GetLastError())));
      return;
    }
    ReportStatus(SERVICE_START_PENDING);
    if (!start_failure_.empty()) {
      // A service that does not receive must not look as if it did: it stops before it ever runs,
      // with an exit code that says it failed, so that the service control manager's recovery
      // tries again. The code is ERROR_SERVICE_SPECIFIC_ERROR with 1, the process's own failure
      // code, and not a Windows error such as WSAEADDRINUSE: the reason is the receiver's text (a
      // UDP bind, a TCP port, the start-up), whole in the event log, and no one error fits all.
      LogEvent(kServiceName,
               std::string(kServiceDisplayName) + " cannot receive: " + start_failure_);
      ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, kExitFailure);
      return;
    }
    try {
      std::thread service_thread([this] { ServiceThread(); });
      service_thread.join();
    } catch (const std::system_error& error) {
      LogEvent(kServiceName, std::string("Service failed on execute: ") + error.what());
    }
    ReportStatus(SERVICE_STOPPED);
  }

  // Runs on the dispatcher thread; the request itself is carried out on the service thread.
  static void WINAPI ServiceControlHandler(DWORD code) {
    if (Taldrum != nullptr) Taldrum->controls_.Push(code);
  }

  // Has no work of its own: it reports the states and carries out the control requests, one at a
  // time in arrival order. While paused it waits for the next request like at any other time, so
  // pausing changes the reported state only; the receiver goes on storing.
  void ServiceThread() {
    ReportStatus(SERVICE_START_PENDING);
    ReportStatus(SERVICE_RUNNING);
    bool terminated = false;
    while (!terminated) terminated = CarryOut(controls_.Wait());
    while (std::optional<DWORD> code = controls_.TryTake()) CarryOut(*code);
  }

  // Returns true when the service thread is to end after this request.
  bool CarryOut(DWORD code) {
    switch (code) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        ReportStatus(SERVICE_STOP_PENDING);
        return true;
      case SERVICE_CONTROL_PAUSE:
        ReportStatus(SERVICE_PAUSE_PENDING);
        ReportStatus(SERVICE_PAUSED);
        return false;
      case SERVICE_CONTROL_CONTINUE:
        ReportStatus(SERVICE_CONTINUE_PENDING);
        ReportStatus(SERVICE_RUNNING);
        return false;
      case SERVICE_CONTROL_INTERROGATE:
        ReportStatus(state_);
        return false;
      default:
        return false;
    }
  }

  // Called by the service-main thread before the service thread starts and after it has ended,
  // and by the service thread in between: never by two at once.
  // `exit_code` and `service_exit_code` as SERVICE_STATUS has them: a Windows error, or
  // ERROR_SERVICE_SPECIFIC_ERROR and the service's own code.
  void ReportStatus(DWORD state, DWORD exit_code = NO_ERROR, DWORD service_exit_code = 0) {
    state_ = state;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_START_PENDING
            ? 0
            : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = exit_code;
    status.dwServiceSpecificExitCode = service_exit_code;
    status.dwWaitHint = 5000;
    if (!::SetServiceStatus(status_handle_, &status)) {
      LogEvent(kServiceName, SystemErrorText(static_cast<int>(::GetLastError())));
    }
  }

  Win32MainThreadQueue loop_;
  FailureChannel failures_ = FailureChannel::kUndecided;
  std::vector<std::string> pending_failures_;  // main thread only
  // Why the receiver does not listen as asked; set before the dispatcher starts, only read after.
  std::string start_failure_;

  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  DWORD state_ = SERVICE_STOPPED;
  ControlQueue controls_;
};

}  // namespace

const bool kAnswersInformationRequests = false;

std::unique_ptr<TTaldrum> CreateTaldrum() { return std::make_unique<Win32Taldrum>(); }

}  // namespace taldrum
