// The receiver module: reads the settings, opens the UDP listener, filters every datagram by the
// substring lists, stores the kept ones and hands them to the display hook.
#ifndef TALDRUM_CORE_TALDRUM_MAIN_H_
#define TALDRUM_CORE_TALDRUM_MAIN_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/forwarder.h"
#include "core/hand_over.h"
#include "core/log_files.h"
#include "core/main_thread.h"
#include "core/platform.h"
#include "core/retention.h"
#include "core/settings.h"
#include "core/tcp_listener.h"
#include "core/tls_session.h"
#include "core/udp_listener.h"

namespace taldrum {

/// The display hook: sender address and message text of every kept message, on the main thread.
/// The texts are valid during the call only.
using ShowFunctionType = std::function<void(std::string_view host, std::string_view text)>;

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
  /// Sees every audit-log and error-log line too (LogFiles::OnLogLine); empty: nothing does.
  std::function<void(std::string_view log, std::string_view text)> log_line;
  /// Whether this host removes old message files when the settings give `keep_days`: the
  /// service does, the window never, so two programs on one folder do not race.
  bool retention = false;
  /// The forwarding's state in a few words (Forwarder::State()), on the main thread, at the
  /// start and whenever it changes; never called without forward_to. Empty: nobody is told.
  std::function<void(const std::string& state)> forward_state;
  /// The display hook the module starts with (TDataModule_Main::ShowFunction): the desktop
  /// window's, so that nothing stored goes unshown; the service gives none.
  ShowFunctionType ShowFunction;
  /// Listener::gather_rounds of every listener: the window, which shows messages as they come,
  /// keeps 1; the service, which only stores them, lets light traffic gather longer for less CPU.
  int gather_rounds = 1;
};

/// The listening sockets of a receiver module that stops for another to start at once (a
/// reload), each with the port it listens on: what arrives in between waits in them.
struct ListeningSockets {
  int32_t udp_port = 0;
  std::unique_ptr<UdpSocket> udp;
  int32_t tcp_port = 0;
  std::unique_ptr<TcpSocket> tcp;
  int32_t tls_port = 0;
  std::unique_ptr<TcpSocket> tls;
  bool ipv6 = false;  // all are dual-stack sockets
};

/// The receiver module. Constructing it runs the start-up; destroying it stops the listener,
/// stores what was already received, then runs the shut-down. Lives on the main thread.
///
/// A datagram's road: the listener's thread receives it into the listener's queue; a hand-over
/// gives the main thread all that waits there, IdUDPServer1UDPRead turns each datagram into a
/// message (sender address and payload, no copy), ProcessMessage keeps those the lists let pass
/// and gives them to LogFiles in one call, which appends them to their files, and only then does
/// ShowFunction see them, one at a time in arrival order.
class TDataModule_Main {
 public:
  /// `kept`: sockets of the module before this one; those whose port the settings name again,
  /// with the same `ipv6`, are listened on instead of binding anew, the others are closed.
  explicit TDataModule_Main(ReceiverEnvironment environment, ListeningSockets kept = {});
  TDataModule_Main(const TDataModule_Main&) = delete;
  TDataModule_Main& operator=(const TDataModule_Main&) = delete;
  ~TDataModule_Main();

  /// Filters one message and, when kept, stores it and calls ShowFunction.
  void ProcessMessage(std::string_view host, std::string_view text);
  /// Filters the messages of one hand-over, stores the kept ones with one LogFiles call, then
  /// calls ShowFunction for each of them in order.
  void ProcessMessage(std::span<const Message> messages);

  /// Why the receiver does not listen as its settings ask: the error that kept the UDP listener
  /// (or the start-up before it) from opening, else "TCP: " and the TCP listener's; empty when
  /// every port asked for is open. A port of 0 or less asks for nothing. A TLS port that does not
  /// open is no failure here: its certificate may be what is wrong, and UDP and TCP serve on; the
  /// error log and the audit line say so.
  const std::string& StartFailure() const { return start_failure_; }

  /// Before the module is destroyed for another to start at once: stops both listeners, storing
  /// what they had received, and returns the sockets whose ports the settings file names now, so
  /// that the next module listens on them without a gap; the others are closed as at a stop.
  ListeningSockets HandOnSockets();

  TReceiverStatus ReceiverStatus;
  /// The display hook, from the environment's; empty means no display. Main thread only; what
  /// it calls must outlive the module or be replaced first.
  ShowFunctionType ShowFunction;
  const TChangeFileNameTimer& Timer_ChangeFileName() const { return timer_; }
  const UdpListener& IdUDPServer1() const { return listener_; }
  /// Listens only when the settings give a positive tcp_port.
  const TcpListener& IdTCPServer1() const { return tcp_listener_; }
  /// Listens only when the settings give a positive tls_port and its certificate and key serve.
  const TcpListener& IdTLSServer1() const { return tls_listener_; }
  /// The forwarding to a central server; nullptr unless the settings give forward_to and it
  /// could start.
  const Forwarder* Forwarding() const { return forwarder_.get(); }

 private:
  void DataModuleCreate();
  void DataModuleDestroy();
  /// The listener's event: the datagrams of one hand-over, in arrival order.
  void IdUDPServer1UDPRead(std::span<const ReceivedMessage> datagrams);
  /// The TCP listener's event: the messages of one hand-over, each connection's in arrival order.
  void IdTCPServer1TCPRead(std::span<const ReceivedMessage> messages);
  /// What both events do, their failures logged behind `prefix`.
  void Intake(std::span<const ReceivedMessage> messages, std::string_view prefix);
  /// Intake of at most a slice of a hand-over.
  void IntakeSlice(std::span<const ReceivedMessage> messages, std::string_view prefix);
  /// End of construction: stores what handed-on sockets that the start-up did not take hold.
  void StoreWhatUnusedSocketsHold();
  /// Start-up: the allowed_senders list for every listener; an entry that does not parse costs
  /// an error line and is skipped.
  void ReadAllowedSenders();
  /// Start-up: opens the TCP listener when tcp_port is positive, and says so in the audit log.
  void OpenTcpListener();
  /// Start-up: opens the TLS listener when tls_port is positive, and says so in the audit log.
  void OpenTlsListener();
  /// The full path of a file the settings name, relative to the program's folder unless absolute.
  std::string SettingsPath(std::string_view key) const;
  /// Start-up: when forward_to names a server, says so in the audit log and starts forwarding.
  void StartForwarding();
  /// The ipv6 key: listen on dual-stack sockets.
  static bool ReadIPv6(const MemIniFile& settings);
  /// Start-up: the audit line that says the listeners take IPv6, when they do.
  void LogIPv6();
  /// Start-up: starts removing old message files when the host does and keep_days is positive.
  void StartRetention();
  /// True when the substring lists let `text` pass.
  bool Accepts(std::string_view text) const;
  /// Calls ShowFunction inside the hook's own guard.
  void CallShowFunction(const Message& message);
  void HandleException(const std::exception& error);

  ReceiverEnvironment environment_;
  ListeningSockets kept_sockets_;  // until the start-up has taken or closed them
  std::string start_failure_;
  LogFiles files_;
  TChangeFileNameTimer timer_;
  UdpListener listener_;
  TcpListener tcp_listener_;
  TcpListener tls_listener_;
  std::unique_ptr<MemIniFile> settings_;  // the settings as loaded at start-up, until shut-down
  std::vector<std::string> ignore_list_;
  std::vector<std::string> only_list_;
  std::unique_ptr<RetentionWorker> retention_;  // none unless keep_days asks for it
  std::unique_ptr<Forwarder> forwarder_;        // none unless forward_to asks for it

  // One hand-over's messages, kept between hand-overs so a message costs no allocation.
  std::vector<std::string> hosts_;  // the sender address of each message, as text
  std::vector<Message> messages_;   // each received message as a message to store
  std::vector<Message> kept_;       // the messages the lists let pass
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_TALDRUM_MAIN_H_
