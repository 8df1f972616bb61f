// Forwarding: every kept and stored message goes on to a central syslog server, through a disk
// queue and a thread of its own, so that the server's absence or slowness never holds up intake
// and storing.
#ifndef TALDRUM_CORE_FORWARDER_H_
#define TALDRUM_CORE_FORWARDER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/forward_queue.h"
#include "core/forward_socket.h"
#include "core/listener.h"
#include "core/log_files.h"
#include "core/main_thread.h"

namespace taldrum {

/// Where forward_to points.
struct ForwardTarget {
  ForwardTransport transport = ForwardTransport::kTcp;
  std::string host;  // as written, without the brackets of an IPv6 address
  uint16_t port = 0;
  /// "tcp://10.0.0.5:514", "udp://[::1]:514": the form the audit log shows.
  std::string Text() const;
};

/// "udp://", "tcp://" or "tls://", then a host (a name, an IPv4 address or an IPv6 address in
/// brackets), ":" and a port from 1 to 65535; nullopt for anything else.
std::optional<ForwardTarget> ParseForwardTarget(std::string_view text);

/// The forwarding of one receiver module. Made and destroyed on the main thread, which alone
/// calls Add(); the thread it starts connects, sends from the queue and reconnects.
class Forwarder {
 public:
  /// Writes one line of the audit log (`error` false) or the error log, on the main thread.
  using LogLine = std::function<void(bool error, const std::string& text)>;

  /// Opens the queue (see ForwardQueue; throws its errors) and starts the thread. `on_state`,
  /// when given, sees State() on the main thread at the start and whenever it changes.
  Forwarder(MainThreadQueue& main_thread, ForwardTarget target, ForwardTls tls,
            std::string queue_folder, uint64_t queue_limit_bytes, LogLine log_line,
            std::function<void(const std::string& state)> on_state = nullptr);
  /// Stops the thread, keeping the queue on disk, and passes on its last lines.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  /// Main thread: queues the messages' texts in order. Those the full queue leaves out are
  /// counted and reported, at most one line a second. Throws what writing the queue throws.
  void Add(std::span<const Message> messages);

  /// Any thread: messages sent a second time after a connection broke, since the start.
  uint64_t Resent() const { return resent_.load(); }
  /// Main thread: messages left out of a full queue, since the start.
  uint64_t NotQueued() const { return not_queued_; }
  /// Any thread: the state in a few words, for a status display ("connected", "connecting",
  /// "cannot connect", "queue draining").
  std::string State() const;

  /// The reconnect pauses: the first, doubled after every failure up to the last.
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kLongestPause{60};

 private:
  void Run();
  /// One connection's life: sends until it breaks (throws Error with the reason) or a stop.
  void Serve(ForwardSocket& socket);
  /// Forwarding thread: queues a line for the main thread.
  void Line(bool error, std::string text);
  /// Main thread: gives log_line_ the lines queued so far.
  void PassOn();
  /// Forwarding thread: waits `pause`, or less when told to stop or (`for_data`) when a message
  /// is queued; true unless told to stop.
  bool Pause(std::chrono::milliseconds pause, bool for_data);
  void SetState(std::string state);
  void ReportNotQueued(bool all);

  MainThreadQueue& main_thread_;
  const ForwardTarget target_;
  const ForwardTls tls_;
  ForwardQueue queue_;
  LogLine log_line_;
  std::function<void(const std::string&)> on_state_;
  std::string state_shown_;  // main thread: what on_state_ saw last

  std::mutex lines_mutex_;                           // guards lines_
  std::vector<std::pair<bool, std::string>> lines_;  // for the main thread, oldest first
  PostedWork pass_on_{[this] { PassOn(); }};

  std::mutex wake_mutex_;  // guards stop_ and queued_
  std::condition_variable wake_;
  bool stop_ = false;
  bool queued_ = false;  // a message was queued since the thread last looked

  mutable std::mutex state_mutex_;  // guards state_
  std::string state_ = "connecting";
  std::atomic<uint64_t> resent_{0};

  // Main thread only.
  uint64_t not_queued_ = 0;
  uint64_t not_queued_unsaid_ = 0;
  LineRate not_queued_rate_;

  std::thread thread_;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_FORWARDER_H_
