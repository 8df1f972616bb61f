// The platform's UDP socket as the listener thread uses it (udp_socket-posix.cc,
// udp_socket-win32.cc).
#ifndef TALDRUM_CORE_UDP_SOCKET_H_
#define TALDRUM_CORE_UDP_SOCKET_H_

#include <cstddef>
#include <memory>

#include "core/hand_over.h"

namespace taldrum {

/// The receive buffer a listening socket asks for: at 400,000 datagrams a second it covers
/// about 20 ms without the listener thread.
constexpr int kReceiveBufferBytes = 8 << 20;

/// An IPv4 datagram socket bound to all local addresses.
class UdpSocket {
 public:
  /// Creates the socket and binds it to 0.0.0.0:`port`, with no address-reuse option, and asks
  /// for a receive buffer of kReceiveBufferBytes, so that bursts and moments without CPU do not
  /// overflow it; it keeps what the system grants when it grants less. Receive() takes datagrams
  /// of up to `buffer_size` bytes, up to `batch` at a time. Throws Error("Socket Error #
  /// <n>\r\n<text>") when the socket cannot be made, and Error("Could not bind socket. Address and
  /// port are already in use.") for every failed bind.
  static std::unique_ptr<UdpSocket> Bind(int port, size_t buffer_size, size_t batch);

  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  virtual ~UdpSocket() = default;

  /// Listener thread: waits until datagrams are waiting, then moves those already waiting (up to
  /// the batch) into `queue`, in arrival order, waiting for room there when it is full.
  /// A datagram longer than the buffer size is taken from the socket and dropped, never delivered
  /// cut short. Returns how many datagrams it took from the socket; 0 once Interrupt() has been
  /// called and what had arrived before is taken.
  virtual size_t Receive(HandOverQueue& queue) = 0;

  /// Any thread: ends receiving. The waiting Receive() wakes at once; it and the later ones still
  /// take what had already arrived (within bounds), then return 0.
  virtual void Interrupt() = 0;

  /// The size of the kernel's receive buffer that the socket obtained, in bytes as the system
  /// reports it; 0 when unknown.
  virtual int ReceiveBufferBytes() const { return 0; }
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_UDP_SOCKET_H_
