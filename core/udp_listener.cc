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
// How long the thread lets datagrams gather after a receive that did not fill its batch: at
// everyday rates the wake-ups, not the messages, cost the CPU, so the longer the better, up to what
// the window may lag behind. The socket buffer must hold what a sudden burst sends meanwhile: a
// small datagram takes about 1 KiB of it, and a burst is taken to come at up to 400,000 a second.
// So a default-sized buffer (about 200 KiB) gives the shortest time, the buffer the listener asks
// for the longest.
constexpr std::chrono::microseconds kShortestGather{1000};
constexpr std::chrono::microseconds kLongestGather{10000};
constexpr int kBufferBytesPerDatagram = 1024;
constexpr int kBurstPerSecond = 400000;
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
    : Listener(main_thread, "UDPRead: ", "datagrams") {
  DefaultPort = 514;
  queue_.OnHandOver = [this](std::span<const ReceivedMessage> datagrams) {
    if (allowed_senders.everyone()) {
      if (OnUDPRead) OnUDPRead(datagrams);
      return;
    }
    // Sorted out here rather than on the thread: the socket receives straight into the queue.
    allowed_.clear();
    for (const ReceivedMessage& datagram : datagrams) {
      if (!RefuseSender(datagram.address)) allowed_.push_back(datagram);
    }
    if (!allowed_.empty() && OnUDPRead) OnUDPRead(allowed_);
  };
}

UdpListener::~UdpListener() { Stop(); }

void UdpListener::Open() {
  // A zero-byte buffer could take no datagram from the socket, ever.
  if (BufferSize == 0) throw Error("Buffer size 0 cannot receive any datagram");
  const size_t size = std::min(static_cast<size_t>(BufferSize), kLargestDatagram);
  batch_ = std::clamp<size_t>(kBatchBytes / size, 1, kMaxBatch);
  // Reserved once, so that queueing never allocates; each half takes a whole batch at least.
  const size_t bytes = std::max(queue_bytes, size);
  queue_.Reserve(bytes, std::max(bytes / kSmallDatagram, batch_));
  allowed_.reserve(std::max(bytes / kSmallDatagram, batch_));
  socket_ = bind_socket(DefaultPort, size, batch_, receive_buffer_bytes, ipv6);
  const auto burst_time = std::chrono::microseconds(
      int64_t{socket_->ReceiveBufferBytes()} / kBufferBytesPerDatagram * 1000000 / kBurstPerSecond);
  gather_time_ = std::clamp(burst_time, kShortestGather, kLongestGather);
  reported_lost_ = 0;
  stopping_ = false;
}

std::unique_ptr<UdpSocket> UdpListener::HandOn() {
  if (!Active()) return nullptr;
  handing_on_ = true;
  Stop();
  handing_on_ = false;
  return std::move(handed_on_);
}

void UdpListener::BeginStop() {
  if (handing_on_) {
    {
      // Before the hold, so that the receive it ends is the thread's last: no turn spins on it.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    if (!socket_->Hold()) handing_on_ = false;
  }
  // Otherwise the socket first, so that a Receive() that begins once stopping_ holds drains it.
  if (!handing_on_) socket_->Interrupt();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
}

void UdpListener::Stopped() {
  // Losses not yet reported because the last report was too recent.
  const uint64_t lost = socket_->Lost();
  if (lost > reported_lost_) ReportLost(lost - reported_lost_);
  lost_before_ += lost;
  lost_ = 0;
  if (handing_on_) {
    handed_on_ = std::move(socket_);
  } else {
    socket_.reset();
  }
}

void UdpListener::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_loss_report;  // a loss may be reported from then on
  LineRate failure_lines;
  bool stop_seen = false;
  uint64_t lost = 0;  // as the socket said last
  size_t held = 0;        // datagrams queued but not yet handed over
  int held_rounds = 0;    // rounds they came in
  bool gathered = false;  // the last round ended in a gathering wait
  auto hand_over = [&] {
    if (held > 0) queue_.Post();
    held = 0;
    held_rounds = 0;
  };
  for (;;) {
    // Losses that came too soon after the last report end the wait when they are due.
    int timeout_ms = -1;
    if (lost > reported_lost_) {
      const auto due =
          std::chrono::ceil<std::chrono::milliseconds>(next_loss_report - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(due.count(), 0));
    }
    // Held datagrams wait for what came while they gathered, not for more to come.
    if (held > 0) timeout_ms = 0;
    size_t taken = 0;
    try {
      taken = socket_->Receive(queue_, timeout_ms);
    } catch (const std::exception& error) {
      // The thread must not end while the listener counts as active: it reports, then tries
      // again, until it is stopped.
      if (failure_lines.Due(Clock::now())) errors_.Add(error.what());
      hand_over();
      if (WaitForStop(kRetryTime)) break;
      continue;
    }
    held += taken;
    // Held back only in a steady light stream: a light round right after a full one is the tail
    // of a burst, which the main thread should not wait for.
    const bool light = taken > 0 && taken < batch_;
    if (!light || !gathered || ++held_rounds >= gather_rounds) hand_over();
    lost = socket_->Lost();
    lost_ = lost;
    if (lost > reported_lost_ && Clock::now() >= next_loss_report) {
      ReportLost(lost - reported_lost_);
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
    gathered = light;
    if (light) WaitForStop(gather_time_);
  }
}

bool UdpListener::WaitForStop(std::chrono::microseconds time) {
  std::unique_lock<std::mutex> lock(mutex_);
  return stopping_changed_.wait_for(lock, time, [this] { return stopping_; });
}

void UdpListener::ReportLost(uint64_t lost) {
  errors_.Add(std::to_string(lost) + " datagrams lost: receive buffer full");
}

}  // namespace taldrum
