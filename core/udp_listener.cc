#include "core/udp_listener.h"

#include <algorithm>
#include <chrono>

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
  const size_t size = static_cast<size_t>(BufferSize);
  batch_ = std::clamp<size_t>(kBatchBytes / size, 1, kMaxBatch);
  // Reserved once, so that queueing never allocates; each half takes a whole batch at least.
  const size_t bytes = std::max(queue_bytes, size);
  queue_.Reserve(bytes, std::max(bytes / kSmallDatagram, batch_));
  socket_ = UdpSocket::Bind(DefaultPort, size, batch_);
  finished_ = false;
  stopping_ = false;
  thread_ = std::thread(&UdpListener::Run, this);
}

void UdpListener::Deactivate() {
  if (!socket_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  socket_->Interrupt();
  // Hand-overs go on while the thread ends; then whatever it queued last is handed over.
  queue_.Finish([this] { return finished_.load(); });
  thread_.join();
  socket_.reset();
}

void UdpListener::Run() {
  while (const size_t taken = socket_->Receive(queue_)) {
    queue_.Post();
    // Light traffic: let a few more datagrams gather before the next hand-over, so that their
    // files are opened once for several of them rather than once each.
    if (taken < batch_) {
      std::unique_lock<std::mutex> lock(mutex_);
      stopping_changed_.wait_for(lock, kGatherTime, [this] { return stopping_; });
    }
  }
  finished_ = true;
  main_thread_.Wake();
}

}  // namespace taldrum
