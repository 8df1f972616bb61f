// The receiver module: reads the settings, opens the UDP listener, filters every datagram by the
// substring lists, stores the kept ones and hands them to the display hook.
#ifndef TALDRUM_CORE_TALDRUM_MAIN_H_
#define TALDRUM_CORE_TALDRUM_MAIN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_files.h"
#include "core/main_thread.h"
#include "core/platform.h"
#include "core/settings.h"
#include "core/udp_listener.h"

namespace taldrum {

/// The display hook: sender address and message text of every kept message, on the main thread.
using ShowFunctionType = std::function<void(const std::string& host, const std::string& text)>;

/// The process's display hook; set by the desktop window before the receiver module exists,
/// never cleared, never set by the service. Empty means no display.
extern ShowFunctionType ShowFunction;

/// What the window's status bar shows of the listener; final once the module is constructed.
struct TReceiverStatus {
  int32_t ListenPort = 0;
  bool Started = false;
  std::string StartError;
};

/// The file-name timer: its interval and state are recorded; nothing happens when it expires.
struct TChangeFileNameTimer {
  uint32_t Interval = 0;
  bool Enabled = false;
};

/// What the host gives the receiver module.
struct ReceiverEnvironment {
  /// Where taldrum.ini, the logs and the message files live; ends with the path separator.
  std::string directory = ExecutableDirectory();
  /// The main thread's hand-over; must outlive the module.
  MainThreadQueue* main_thread = nullptr;
  Clock clock;  // empty: the system's local time
  LocaleValues locale = SystemLocaleValues();
  /// The platform's handling of a failure that escapes a handler (an error box, the event log);
  /// empty: standard error.
  std::function<void(const std::string& message)> handle_exception;
};

/// The receiver module. Constructing it runs the start-up; destroying it stops the listener,
/// stores what was already received, then runs the shut-down. Lives on the main thread.
class TDataModule_Main {
 public:
  explicit TDataModule_Main(ReceiverEnvironment environment);
  TDataModule_Main(const TDataModule_Main&) = delete;
  TDataModule_Main& operator=(const TDataModule_Main&) = delete;
  ~TDataModule_Main();

  /// Filters one message and, when kept, stores it and calls ShowFunction.
  void ProcessMessage(const std::string& host, const std::string& text);

  TReceiverStatus ReceiverStatus;
  const TChangeFileNameTimer& Timer_ChangeFileName() const { return timer_; }
  const UdpListener& IdUDPServer1() const { return listener_; }
  LogFiles& Files() { return files_; }

 private:
  void DataModuleCreate();
  void DataModuleDestroy();
  void IdUDPServer1UDPRead(std::string_view data, const SocketBinding& binding);
  /// Stores the messages of a hand-over that its datagrams kept, one append per file, then shows
  /// them: the display hook sees a message only once it is in its file.
  void StoreHandOver();
  /// Calls ShowFunction inside the hook's own guard.
  void CallShowFunction(const std::string& host, const std::string& text);
  void HandleException(const std::exception& error);

  ReceiverEnvironment environment_;
  LogFiles files_;
  TChangeFileNameTimer timer_;
  UdpListener listener_;
  std::unique_ptr<MemIniFile> SettingsIni;
  std::vector<std::string> IgnoreList;
  std::vector<std::string> OnlyList;
  std::string text_;  // the datagram being handled, reused so a message costs no allocation

  // Kept messages of the hand-over in progress that still wait for the display hook. Entries
  // beyond `shows_used_` keep their storage for the next hand-over.
  struct PendingShow {
    std::string host;
    std::string text;
  };
  bool in_hand_over_ = false;
  std::vector<PendingShow> shows_;
  size_t shows_used_ = 0;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_TALDRUM_MAIN_H_
