// The UDP listener: one socket, and one thread that only receives into the queue from which the
// main thread takes what arrived.
#ifndef TALDRUM_CORE_UDP_LISTENER_H_
#define TALDRUM_CORE_UDP_LISTENER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/hand_over.h"
#include "core/main_thread.h"
#include "core/udp_socket.h"

namespace taldrum {

/// Receives datagrams on its own thread into a bounded queue and hands what is queued to the main
/// thread, where `OnUDPRead` takes all the datagrams of one hand-over, in arrival order. The
/// thread goes on receiving while the main thread works, so that datagrams wait in the queue
/// rather than overflow the socket's buffer; when the queue is full, the thread waits for the main
/// thread to take it, and further datagrams wait in the socket's buffer. The properties are set on
/// the main thread while the listener is inactive.
class UdpListener {
 public:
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
  /// Runs on the main thread for every hand-over, with its datagrams in arrival order. An
  /// exception it lets out is discarded with the rest of that hand-over.
  HandOverQueue::Event OnUDPRead;

  /// Main thread. Activating binds the port and starts the thread; it throws Error("Range check
  /// error") for a negative BufferSize, refuses a BufferSize of 0, and passes on the socket's
  /// errors, leaving the listener inactive. Deactivating stops the thread at once, then hands
  /// over everything it had queued before it returns.
  void SetActive(bool active);
  bool Active() const { return socket_ != nullptr; }

 private:
  void Activate();
  void Deactivate();
  /// Listener thread: receives until the socket is interrupted.
  void Run();

  MainThreadQueue& main_thread_;
  HandOverQueue queue_;
  std::unique_ptr<UdpSocket> socket_;  // set while active
  size_t batch_ = 0;                   // datagrams one receive takes at most
  std::thread thread_;
  std::atomic<bool> finished_{false};  // the thread has stopped receiving

  std::mutex mutex_;  // guards stopping_
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_UDP_LISTENER_H_
