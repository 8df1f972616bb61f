// The UDP listener: one socket, and one thread that only receives into the queue from which the
// main thread takes what arrived.
#ifndef TALDRUM_CORE_UDP_LISTENER_H_
#define TALDRUM_CORE_UDP_LISTENER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/hand_over.h"
#include "core/listener.h"
#include "core/main_thread.h"
#include "core/udp_socket.h"

namespace taldrum {

/// Receives datagrams on its own thread into a bounded queue and hands what is queued to the main
/// thread, where `OnUDPRead` takes all the datagrams of one hand-over, in arrival order. The
/// thread goes on receiving while the main thread works, so that datagrams wait in the queue
/// rather than overflow the socket's buffer; when the queue is full, the thread waits for the main
/// thread to take it, and further datagrams wait in the socket's buffer. The properties are set on
/// the main thread while the listener is inactive.
///
/// Its error-log lines (OnError), each behind "UDPRead: ": "<n> datagrams lost: receive buffer
/// full" for datagrams the system dropped (where it says so), at most once a second while it goes
/// on and once more at the stop for the rest, and the error's text when waiting for datagrams
/// failed (at most once a second; the thread tries again shortly after), and "<n> datagrams
/// refused: sender not allowed (last <address>)".
class UdpListener final : public Listener {
 public:
  explicit UdpListener(MainThreadQueue& main_thread);
  /// Deactivates.
  ~UdpListener() override;

  // DefaultPort is 514. BufferSize: bytes per datagram; a longer datagram is dropped without
  // trace. No datagram is longer than 65,535 bytes, so no more than that is set aside per
  // datagram, whatever it says.

  /// Payload bytes the queue holds at most.
  size_t queue_bytes = 1 << 20;
  /// The socket's receive buffer that activation asks for.
  int receive_buffer_bytes = kReceiveBufferBytes;
  /// Makes the socket at activation (UdpSocket::Bind); a test may put another in between.
  std::function<std::unique_ptr<UdpSocket>(int port, size_t buffer_size, size_t batch,
                                           int receive_buffer_bytes, bool ipv6)>
      bind_socket =
          [](int port, size_t buffer_size, size_t batch, int receive_buffer_bytes, bool ipv6) {
            return UdpSocket::Bind(port, buffer_size, batch, receive_buffer_bytes, ipv6);
          };
  /// Runs on the main thread for every hand-over, with its datagrams in arrival order. An
  /// exception it lets out is discarded with the rest of that hand-over.
  HandOverQueue::Event OnUDPRead;

  // SetActive(true) also refuses a BufferSize of 0. Deactivating stops the thread at once, then
  // hands over everything it had queued before it returns.

  /// Main thread. Stops like deactivating, but leaves the socket open for a listener that takes
  /// it on (through bind_socket): what the thread had queued is handed over, and what the socket
  /// holds, or still receives, waits there unread. Returns the socket; nullptr when the listener
  /// is inactive, or when the platform cannot hand a socket on, in which case the listener is
  /// simply deactivated.
  std::unique_ptr<UdpSocket> HandOn();

  /// Any thread: datagrams lost before they reached OnUDPRead since the listener was made: those
  /// the system dropped because the socket's buffer was full (where it says so, as of the
  /// thread's last receive), and those the queue could make no room for.
  uint64_t Dropped() const { return queue_.Dropped() + lost_before_.load() + lost_.load(); }

 private:
  void Open() override;
  void Run() override;
  void BeginStop() override;
  void Stopped() override;
  /// Listener thread: true when a stop began within `time`.
  bool WaitForStop(std::chrono::microseconds time);
  /// Listener thread: the line for `lost` more datagrams.
  void ReportLost(uint64_t lost);

  std::unique_ptr<UdpSocket> socket_;     // set while active
  std::unique_ptr<UdpSocket> handed_on_;  // HandOn()'s socket on its way out
  bool handing_on_ = false;               // main thread: the stop keeps the socket for another
  size_t batch_ = 0;                      // datagrams one receive takes at most
  std::chrono::microseconds gather_time_{1000};  // see Open()
  uint64_t reported_lost_ = 0;            // of socket_->Lost(); the thread's until it has ended
  std::atomic<uint64_t> lost_before_{0};  // socket losses of the earlier activations
  std::atomic<uint64_t> lost_{0};         // socket_->Lost() as the thread saw it last

  std::vector<ReceivedMessage> allowed_;  // main thread: a hand-over's datagrams from allowed senders

  std::mutex mutex_;  // guards stopping_
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_UDP_LISTENER_H_
