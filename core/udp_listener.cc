#include "core/udp_listener.h"

#include <algorithm>

#include "core/error.h"

namespace taldrum {

namespace {

// One hand-over carries what was already waiting on the socket, up to this many bytes of buffers,
// so a burst costs one trip to the main thread instead of one per datagram.
constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kMaxBatch = 64;
// How long the thread lets datagrams gather after a receive that did not fill its batch. Short
// enough that even a default-sized socket buffer does not overflow meanwhile.
constexpr std::chrono::milliseconds kGatherTime{1};
// The queue holds as many datagrams as its bytes hold datagrams of this size.
constexpr size_t kSmallDatagram = 64;

}  // namespace

void FormatIPv4(uint32_t address, std::string& text) {
  text.clear();
  for (int shift = 24; shift >= 0; shift -= 8) {
    char digits[3];
    unsigned value = (address >> shift) & 0xFF;
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value);
    while (n) text += digits[--n];
    if (shift) text += '.';
  }
}

std::string FormatIPv4(uint32_t address) {
  std::string text;
  FormatIPv4(address, text);
  return text;
}

UdpListener::UdpListener(MainThreadQueue& main_thread)
    : main_thread_(main_thread), hand_over_([this] { HandOver(); }) {}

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
  const size_t capacity = std::clamp<size_t>(kBatchBytes / size, 1, kMaxBatch);
  auto batch = std::make_unique<DatagramBatch>(size, capacity);
  // Reserved once, so that queueing never allocates; pages are only touched as the queue fills.
  const size_t bytes = std::max(queue_bytes, size);
  for (Queued* queue : {&filling_, &draining_}) {
    queue->bytes.clear();
    queue->bytes.reserve(bytes);
    queue->entries.clear();
    queue->entries.reserve(std::max<size_t>(bytes / kSmallDatagram, capacity));
  }
  socket_ = UdpSocket::Bind(DefaultPort);
  finished_ = false;
  stopping_ = false;
  thread_ = std::thread(&UdpListener::Run, this, std::move(batch));
}

void UdpListener::Deactivate() {
  if (!socket_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  socket_->Interrupt();
  // Hand-overs go on while the thread ends; then whatever it queued last is handed over, and
  // nothing of this listener is left queued on the main thread.
  main_thread_.RunUntil([this] { return finished_.load() && !main_thread_.IsQueued(hand_over_); });
  thread_.join();
  HandOver();
  socket_.reset();
}

bool UdpListener::Enqueue(const DatagramBatch& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Datagram& datagram : batch.items) {
    const size_t length = datagram.payload.size();
    if (filling_.bytes.size() + length > filling_.bytes.capacity() ||
        filling_.entries.size() == filling_.entries.capacity()) {
      ++dropped_;
      continue;
    }
    filling_.entries.push_back(
        {filling_.bytes.size(), static_cast<uint32_t>(length), datagram.address, datagram.port});
    filling_.bytes.insert(filling_.bytes.end(), datagram.payload.begin(), datagram.payload.end());
  }
  return !filling_.entries.empty();
}

void UdpListener::Run(std::unique_ptr<DatagramBatch> batch) {
  while (socket_->Receive(*batch)) {
    if (Enqueue(*batch)) main_thread_.Post(hand_over_);
    // Light traffic: let a few more datagrams gather before the next hand-over, so that their
    // files are opened once for several of them rather than once each.
    if (batch->items.size() < batch->capacity) {
      std::unique_lock<std::mutex> lock(mutex_);
      stopping_changed_.wait_for(lock, kGatherTime, [this] { return stopping_; });
    }
  }
  finished_ = true;
  main_thread_.Wake();
}

void UdpListener::HandOver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(filling_, draining_);
  }
  if (draining_.entries.empty()) return;
  for (const Queued::Entry& entry : draining_.entries) {
    FormatIPv4(entry.address, binding_.PeerIP);
    binding_.PeerPort = entry.port;
    try {
      if (OnUDPRead) OnUDPRead({draining_.bytes.data() + entry.offset, entry.length}, binding_);
    } catch (...) {
      // Like a failed receive: this datagram is gone, the next is handled normally.
    }
  }
  draining_.bytes.clear();
  draining_.entries.clear();
  try {
    if (OnHandOverEnd) OnHandOverEnd();
  } catch (...) {
  }
}

}  // namespace taldrum
