// The UDP listener: one socket, one thread that only receives, and a queue from which the main
// thread takes what it received.
#ifndef TALDRUM_CORE_UDP_LISTENER_H_
#define TALDRUM_CORE_UDP_LISTENER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/main_thread.h"
#include "core/udp_socket.h"

namespace taldrum {

/// The sender of a datagram, as the datagram event sees it.
struct SocketBinding {
  std::string PeerIP;  // dotted decimal, no leading zeros: "192.168.0.7"
  uint16_t PeerPort = 0;
};

/// "a.b.c.d" for an IPv4 address in host byte order.
std::string FormatIPv4(uint32_t address);
/// The same, into `text`, which keeps its storage.
void FormatIPv4(uint32_t address, std::string& text);

/// Receives datagrams on its own thread into a bounded queue, and hands what is queued to the
/// main thread, where `OnUDPRead` runs for each datagram, one at a time and in arrival order. The
/// thread goes on receiving while the main thread works, so that datagrams wait in the queue
/// rather than overflow the socket's buffer; when the queue is full, further datagrams are dropped
/// and counted. The properties are set on the main thread while the listener is inactive.
class UdpListener {
 public:
  using UDPReadEvent = std::function<void(std::string_view data, const SocketBinding& binding)>;

  explicit UdpListener(MainThreadQueue& main_thread);
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;
  /// Deactivates.
  ~UdpListener();

  int32_t DefaultPort = 514;
  /// Bytes per datagram; a longer datagram is dropped without trace.
  int32_t BufferSize = 8192;
  /// Payload bytes the queue holds at most.
  size_t queue_bytes = 1 << 20;
  /// Runs on the main thread for every datagram. An exception it lets out is discarded.
  UDPReadEvent OnUDPRead;
  /// Runs on the main thread after each hand-over, once OnUDPRead has run for all of its
  /// datagrams, so that work they share is done once. An exception it lets out is discarded.
  std::function<void()> OnHandOverEnd;

  /// Main thread. Activating binds the port and starts the thread; it throws Error("Range check
  /// error") for a negative BufferSize, refuses a BufferSize of 0, and passes on the socket's
  /// errors, leaving the listener inactive. Deactivating stops the thread at once, then hands
  /// over everything it had queued before it returns.
  void SetActive(bool active);
  bool Active() const { return socket_ != nullptr; }

  /// Datagrams dropped because the queue was full, since the listener was made. Any thread.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  // Datagrams received and not yet handed over: their payloads end to end, and where each lies.
  struct Queued {
    struct Entry {
      size_t offset;
      uint32_t length;
      uint32_t address;
      uint16_t port;
    };
    std::vector<char> bytes;
    std::vector<Entry> entries;
  };

  void Activate();
  void Deactivate();
  void Run(std::unique_ptr<DatagramBatch> batch);
  /// Listener thread: queues what `batch` holds; false when nothing was queued.
  bool Enqueue(const DatagramBatch& batch);
  /// Main thread: hands everything queued to OnUDPRead, then calls OnHandOverEnd.
  void HandOver();

  MainThreadQueue& main_thread_;
  std::unique_ptr<UdpSocket> socket_;  // set while active
  std::thread thread_;
  std::atomic<bool> finished_{false};  // the thread has stopped receiving
  PostedWork hand_over_;

  std::mutex mutex_;  // guards filling_ and stopping_
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  Queued filling_;   // the listener thread appends here
  Queued draining_;  // main thread only: the hand-over in progress
  std::atomic<uint64_t> dropped_{0};
  SocketBinding binding_;  // main thread only; reused for every datagram
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_UDP_LISTENER_H_
