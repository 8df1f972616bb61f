// What every transport of the receiver shares: the queue to the main thread, one thread started
// at activation and ended at the stop, and one channel for its error-log lines. A transport
// fills in binding and reading.
#ifndef TALDRUM_CORE_LISTENER_H_
#define TALDRUM_CORE_LISTENER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/address.h"
#include "core/hand_over.h"
#include "core/main_thread.h"

namespace taldrum {

/// At most one line a second for one kind of trouble. Used by one thread.
class LineRate {
 public:
  using Clock = std::chrono::steady_clock;
  /// True when a line may be written at `now`: the first time, or a second after the last line.
  /// Otherwise counts the occasion as left unsaid.
  bool Due(Clock::time_point now);
  /// Occasions left unsaid since the last line; call when a line is due, to put it in the line.
  uint64_t TakeUnsaid() { return std::exchange(unsaid_, 0); }

 private:
  std::optional<Clock::time_point> last_line_;
  uint64_t unsaid_ = 0;
};

/// Counts what a listener refused for one reason and says so at most once a second: "<n> <what>
/// refused: <reason> (last <sender>)", the count taking in those left unsaid since the last line.
/// Used by one thread at a time.
class RefusalTally {
 public:
  RefusalTally(std::string what, std::string reason)
      : what_(std::move(what)), reason_(std::move(reason)) {}
  /// One more refused, from `sender`: the line when one is due at `now`.
  std::optional<std::string> Refused(std::string_view sender, LineRate::Clock::time_point now);
  /// The line for those not yet reported; nullopt when there are none.
  std::optional<std::string> Rest();

 private:
  std::string Line();

  const std::string what_;
  const std::string reason_;
  LineRate rate_;
  uint64_t unsaid_ = 0;
  std::string last_;
};

/// The error-log lines of one listener on their way from its thread to the main thread. The
/// listener's prefix ("UDPRead: ") is put in front of each here, and nowhere else.
class ErrorChannel {
 public:
  /// `main_thread` must outlive the channel.
  ErrorChannel(MainThreadQueue& main_thread, std::string prefix);
  ErrorChannel(const ErrorChannel&) = delete;
  ErrorChannel& operator=(const ErrorChannel&) = delete;

  /// Runs on the main thread with each line, prefix included. An exception it lets out is
  /// discarded: the line has nowhere else to go.
  std::function<void(const std::string& line)> OnError;

  /// Any thread: queues one line for OnError; a line break in `text` (a socket error's text has
  /// one) becomes a blank, so that one failure stays one line.
  void Add(std::string_view text);
  /// Main thread: gives OnError the lines queued so far, oldest first.
  void PassOn();
  /// Any thread: true while lines wait for the main thread.
  bool Pending() { return main_thread_.IsQueued(work_); }

 private:
  MainThreadQueue& main_thread_;
  const std::string prefix_;
  std::mutex mutex_;                // guards lines_
  std::vector<std::string> lines_;  // not yet passed on, oldest first
  PostedWork work_{[this] { PassOn(); }};
};

/// The shape of a transport: the properties are set on the main thread while it is inactive;
/// SetActive(true) opens the transport and starts its thread, SetActive(false) stops the thread,
/// hands over what it had queued and passes on its last error lines before it returns. A
/// transport's destructor must deactivate it, since the thread runs the transport's own code.
class Listener {
 public:
  /// `unit`: what the listener refuses a sender ("datagrams", "connections").
  Listener(MainThreadQueue& main_thread, std::string error_prefix, std::string unit);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  virtual ~Listener() = default;

  int32_t DefaultPort = 0;
  /// The longest message, in bytes.
  int32_t BufferSize = 8192;
  /// Listens on one dual-stack socket for IPv6 senders too, rather than on IPv4 alone.
  bool ipv6 = false;
  /// At light traffic the thread lets messages gather for a short while (about 10 ms) between
  /// reads; what this many such rounds brought goes to the main thread together. More rounds cost
  /// the main thread fewer wake-ups, each carrying more messages, and let messages reach it later;
  /// the socket is still read every round, so a burst finds its buffer as free as with one.
  int gather_rounds = 1;

  /// The senders whose messages the listener takes. What comes from any other is refused before
  /// anything of it is handed over, counted (Refused()) and reported on the error channel at most
  /// once a second.
  AllowedSenders allowed_senders;

  /// Any thread: what the listener refused from senders not allowed, since it was made.
  uint64_t Refused() const { return refused_.load(); }

  /// Runs on the main thread with each line the listener has for the error log, its prefix
  /// included. An exception it lets out is discarded.
  std::function<void(const std::string& line)> OnError;

  /// Main thread. Activating throws Error("Range check error") for a negative BufferSize and
  /// passes on the transport's errors, leaving the listener inactive.
  void SetActive(bool active);
  bool Active() const { return active_; }

 protected:
  /// Main thread, while inactive: checks the settings, reserves the queue and opens the socket.
  virtual void Open() = 0;
  /// The listener's thread: receives until told to stop, then takes what had arrived before.
  virtual void Run() = 0;
  /// Main thread: tells the thread to stop and wakes it.
  virtual void BeginStop() = 0;
  /// Main thread, once the thread has ended and everything it queued is handed over: the last
  /// reports, then the socket is closed (or kept for a listener that takes it on).
  virtual void Stopped() = 0;
  /// Main thread: stops as SetActive(false) does.
  void Stop();
  /// True when `address` may not send; then counts it and reports it when a line is due. Called
  /// by one thread per listener (the main thread for what is refused at the hand-over, the
  /// listener's for what is refused as it arrives).
  bool RefuseSender(const IpAddress& address);

  MainThreadQueue& main_thread_;
  HandOverQueue queue_;
  ErrorChannel errors_;

 private:
  RefusalTally not_allowed_;  // see RefuseSender()
  std::atomic<uint64_t> refused_{0};
  std::thread thread_;
  std::atomic<bool> finished_{false};  // the thread has queued its last messages
  bool active_ = false;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_LISTENER_H_
