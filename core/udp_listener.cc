#include "core/udp_listener.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "core/error.h"

namespace taldrum {

namespace {

// One receive takes what is already waiting on the socket, up to this many bytes of buffers, so
// a burst costs one trip to the main thread instead of one per datagram.
constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kMaxBatch = 64;
// How long the thread lets datagrams gather after a receive that did not fill its batch. Short
// enough that even a default-sized socket buffer does not overflow meanwhile.
constexpr std::chrono::milliseconds kGatherTime{1};
// The queue holds as many datagrams as its bytes hold datagrams of this size.
constexpr size_t kSmallDatagram = 64;
// The longest datagram that IPv4 can carry, headers included: no payload is longer.
constexpr size_t kLargestDatagram = 65535;
// Reports of the same kind go to the main thread at most this often.
constexpr std::chrono::seconds kReportInterval{1};
// After a failed wait, the thread tries again this much later.
constexpr std::chrono::milliseconds kRetryTime{100};

}  // namespace

UdpListener::UdpListener(MainThreadQueue& main_thread)
    : main_thread_(main_thread), queue_(main_thread) {
  queue_.OnHandOver = [this](std::span<const ReceivedMessage> datagrams) {
    if (OnUDPRead) OnUDPRead(datagrams);
  };
}

UdpListener::~UdpListener() { Deactivate(); }

void UdpListener::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

void UdpListener::Activate() {
  if (BufferSize < 0) throw Error("Range check error");
  // A zero-byte buffer could take no datagram from the socket, ever.
  if (BufferSize == 0) throw Error("Buffer size 0 cannot receive any datagram");
  const size_t size = std::min(static_cast<size_t>(BufferSize), kLargestDatagram);
  batch_ = std::clamp<size_t>(kBatchBytes / size, 1, kMaxBatch);
  // Reserved once, so that queueing never allocates; each half takes a whole batch at least.
  const size_t bytes = std::max(queue_bytes, size);
  queue_.Reserve(bytes, std::max(bytes / kSmallDatagram, batch_));
  socket_ = bind_socket(DefaultPort, size, batch_, receive_buffer_bytes);
  reported_lost_ = 0;
  finished_ = false;
  stopping_ = false;
  thread_ = std::thread(&UdpListener::Run, this);
}

void UdpListener::Deactivate() {
  if (!socket_) return;
  // The socket first, so that a Receive() that begins once stopping_ holds drains it.
  socket_->Interrupt();
  Finish();
  socket_.reset();
}

std::unique_ptr<UdpSocket> UdpListener::HandOn() {
  if (!socket_) return nullptr;
  {
    // Before the hold, so that the receive it ends is the thread's last: no turn spins on it.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  if (!socket_->Hold()) {
    Deactivate();
    return nullptr;
  }
  Finish();
  return std::move(socket_);
}

void UdpListener::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  // Hand-overs go on while the thread ends; then whatever it queued last is handed over.
  queue_.Finish([this] { return finished_.load() && !main_thread_.IsQueued(reports_); });
  thread_.join();
  // Losses not yet reported because the last report was too recent.
  const uint64_t lost = socket_->Lost();
  unreported_lost_ += lost - reported_lost_;
  PassOnReports();
  lost_before_ += lost;
  lost_ = 0;
}

void UdpListener::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_loss_report;     // a loss may be reported from then on
  Clock::time_point next_failure_report;  // the same for a failure
  bool stop_seen = false;
  uint64_t lost = 0;  // as the socket said last
  for (;;) {
    // Losses that came too soon after the last report end the wait when they are due.
    int timeout_ms = -1;
    if (lost > reported_lost_) {
      const auto due =
          std::chrono::ceil<std::chrono::milliseconds>(next_loss_report - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(due.count(), 0));
    }
    size_t taken = 0;
    try {
      taken = socket_->Receive(queue_, timeout_ms);
    } catch (const std::exception& error) {
      // The thread must not end while the listener counts as active: it reports, then tries
      // again, until it is stopped.
      if (Clock::now() >= next_failure_report) {
        Report(0, error.what());
        next_failure_report = Clock::now() + kReportInterval;
      }
      if (WaitForStop(kRetryTime)) break;
      continue;
    }
    if (taken > 0) queue_.Post();
    lost = socket_->Lost();
    lost_ = lost;
    if (lost > reported_lost_ && Clock::now() >= next_loss_report) {
      Report(lost - reported_lost_, "");
      reported_lost_ = lost;
      next_loss_report = Clock::now() + kReportInterval;
    }
    if (taken == 0) {
      // Only a receive that began after the stop had drained the socket.
      if (stop_seen) break;
      stop_seen = WaitForStop(std::chrono::milliseconds(0));
      continue;
    }
    // Light traffic: let a few more datagrams gather before the next hand-over, so that their
    // files are opened once for several of them rather than once each.
    if (taken < batch_) WaitForStop(kGatherTime);
  }
  finished_ = true;
  main_thread_.Wake();
}

bool UdpListener::WaitForStop(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> lock(mutex_);
  return stopping_changed_.wait_for(lock, time, [this] { return stopping_; });
}

void UdpListener::Report(uint64_t lost, const std::string& failure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unreported_lost_ += lost;
    if (!failure.empty()) {
      // One failure, one line: a socket error's text has a line break of its own.
      std::string line;
      for (size_t i = 0; i < failure.size(); ++i) {
        const char c = failure[i];
        if (c == '\r' && i + 1 < failure.size() && failure[i + 1] == '\n') continue;
        line += c == '\r' || c == '\n' ? ' ' : c;
      }
      failures_.push_back(std::move(line));
    }
  }
  main_thread_.Post(reports_);
}

void UdpListener::PassOnReports() {
  uint64_t lost = 0;
  std::vector<std::string> failures;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lost = std::exchange(unreported_lost_, 0);
    failures.swap(failures_);
  }
  if (!OnReceiveError) return;
  try {
    for (const std::string& failure : failures) OnReceiveError(failure);
    if (lost > 0) OnReceiveError(std::to_string(lost) + " datagrams lost: receive buffer full");
  } catch (...) {
    // Like the event's own failures: the report is gone, receiving goes on.
  }
}

}  // namespace taldrum
