// The UDP listener: one socket, one thread that only receives, and a blocking hand-over of what
// it received to the main thread.
#ifndef TALDRUM_CORE_UDP_LISTENER_H_
#define TALDRUM_CORE_UDP_LISTENER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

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

/// Receives datagrams on its own thread and hands them to `OnUDPRead` on the main thread, one at
/// a time and in arrival order; the thread waits until the main thread has handled them. The
/// properties are set on the main thread while the listener is inactive.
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
  /// Runs on the main thread for every datagram. An exception it lets out is discarded.
  UDPReadEvent OnUDPRead;

  /// Main thread. Activating binds the port and starts the thread; it throws Error("Range check
  /// error") for a negative BufferSize, refuses a BufferSize of 0, and passes on the socket's
  /// errors, leaving the listener inactive. Deactivating stops the thread at once; what it had
  /// already received is handed over before this returns.
  void SetActive(bool active);
  bool Active() const { return socket_ != nullptr; }

 private:
  void Activate();
  void Deactivate();
  void Run(std::unique_ptr<DatagramBatch> batch);

  MainThreadQueue& main_thread_;
  std::unique_ptr<UdpSocket> socket_;  // set while active
  std::thread thread_;
  std::atomic<bool> finished_{false};  // the thread has stopped handing over
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_UDP_LISTENER_H_
