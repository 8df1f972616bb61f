// The platform's UDP socket as the listener thread uses it (udp_socket-posix.cc,
// udp_socket-win32.cc).
#ifndef TALDRUM_CORE_UDP_SOCKET_H_
#define TALDRUM_CORE_UDP_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/hand_over.h"

namespace taldrum {

/// The receive buffer a listening socket asks for: at 400,000 datagrams a second it covers
/// about 20 ms without the listener thread.
constexpr int kReceiveBufferBytes = 8 << 20;

/// A datagram socket bound to all local addresses: IPv4, or IPv6 and IPv4 on one dual-stack
/// socket.
class UdpSocket {
 public:
  /// Creates the socket and binds it to 0.0.0.0:`port` (`ipv6`: to [::]:`port`, dual-stack, where
  /// IPv4 senders arrive in their IPv4-mapped form), with no address-reuse option, and asks
  /// for a receive buffer of `receive_buffer_bytes`, so that bursts and moments without CPU do not
  /// overflow it; it keeps what the system grants when it grants less. Receive() takes datagrams
  /// of up to `buffer_size` bytes, up to `batch` at a time. Throws Error("Socket Error #
  /// <n>\r\n<text>") when the socket cannot be made, and Error("Could not bind socket. Address and
  /// port are already in use.") for every failed bind.
  static std::unique_ptr<UdpSocket> Bind(int port, size_t buffer_size, size_t batch,
                                         int receive_buffer_bytes = kReceiveBufferBytes,
                                         bool ipv6 = false);

  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  virtual ~UdpSocket() = default;

  /// Listener thread: waits until datagrams are waiting, or at most `timeout_ms` milliseconds
  /// when it is not negative, then moves those already waiting (up to the batch) into `queue`, in
  /// arrival order, waiting for room there when it is full. A datagram longer than the buffer size
  /// is taken from the socket and dropped, never delivered cut short. Returns how many datagrams it
  /// took from the socket: 0 when the time is up, and 0 once Interrupt() has been called and
  /// everything that had arrived before is taken. Throws Error when waiting fails; the socket
  /// stays usable, and a later call may succeed.
  virtual size_t Receive(HandOverQueue& queue, int timeout_ms) = 0;
  /// The same, waiting as long as it takes.
  size_t Receive(HandOverQueue& queue) { return Receive(queue, -1); }

  /// Any thread: ends receiving. From then on the socket refuses new datagrams (their senders get
  /// "port unreachable", as after a close), while those it had already accepted stay: the waiting
  /// Receive() wakes at once, and it and the later ones take all of them, then return 0.
  virtual void Interrupt() = 0;

  /// Any thread: makes the waiting Receive(), and every later one until Resume(), return 0 at
  /// once and take nothing, so that what the socket holds, and what still arrives, waits in it
  /// for the listener that takes the socket on. False where the platform cannot hand a socket on;
  /// the socket is then unchanged.
  virtual bool Hold() { return false; }
  /// While no Receive() runs: ends a Hold(). Receive() then takes datagrams of up to
  /// `buffer_size` bytes, up to `batch` at a time, and Lost() counts from 0 again.
  virtual void Resume(size_t /*buffer_size*/, size_t /*batch*/) {}

  /// Listener thread, or any thread once it has ended: datagrams that arrived for the socket but
  /// that the system dropped because its receive buffer was full, since the socket was made; 0
  /// where the system does not say.
  virtual uint64_t Lost() { return 0; }

  /// The size of the kernel's receive buffer that the socket obtained, in bytes as the system
  /// reports it; 0 when unknown.
  virtual int ReceiveBufferBytes() const { return 0; }
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_UDP_SOCKET_H_
