#include "core/udp_listener.h"

#include <algorithm>

#include "core/error.h"

namespace taldrum {

namespace {

// One hand-over carries what was already waiting on the socket, up to this many bytes of buffers,
// so a burst costs one trip to the main thread instead of one per datagram.
constexpr size_t kBatchBytes = 1 << 20;
constexpr size_t kMaxBatch = 64;

}  // namespace

std::string FormatIPv4(uint32_t address) {
  std::string text;
  text.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift) text += '.';
  }
  return text;
}

UdpListener::UdpListener(MainThreadQueue& main_thread) : main_thread_(main_thread) {}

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
  socket_ = UdpSocket::Bind(DefaultPort);
  finished_ = false;
  thread_ = std::thread(&UdpListener::Run, this, std::move(batch));
}

void UdpListener::Deactivate() {
  if (!socket_) return;
  socket_->Interrupt();
  // The thread may be waiting for the main thread to take its last batch: carry that out.
  main_thread_.RunUntil([this] { return finished_.load(); });
  thread_.join();
  socket_.reset();
}

void UdpListener::Run(std::unique_ptr<DatagramBatch> batch) {
  SocketBinding binding;
  const std::function<void()> deliver = [&] {
    for (const Datagram& datagram : batch->items) {
      binding.PeerIP = FormatIPv4(datagram.address);
      binding.PeerPort = datagram.port;
      try {
        if (OnUDPRead) OnUDPRead(datagram.payload, binding);
      } catch (...) {
        // Like a failed receive: this datagram is gone, the next is handled normally.
      }
    }
  };
  while (socket_->Receive(*batch)) {
    if (batch->items.empty()) continue;
    try {
      main_thread_.Synchronize(deliver);
    } catch (...) {
    }
  }
  finished_ = true;
  main_thread_.Wake();
}

}  // namespace taldrum
