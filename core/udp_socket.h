// The platform's UDP socket as the listener thread uses it (udp_socket-posix.cc,
// udp_socket-win32.cc).
#ifndef TALDRUM_CORE_UDP_SOCKET_H_
#define TALDRUM_CORE_UDP_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace taldrum {

/// One datagram as received: the payload and the sender's IPv4 address and port.
struct Datagram {
  std::string_view payload;  // points into the DatagramBatch that received it
  uint32_t address = 0;      // host byte order: 127.0.0.1 is 0x7F000001
  uint16_t port = 0;
};

/// Room for the datagrams that one Receive() takes from the socket: `capacity` buffers of
/// `buffer_size` bytes each. Reused from one Receive() to the next.
struct DatagramBatch {
  DatagramBatch(size_t buffer_size, size_t capacity)
      : buffer_size(buffer_size), capacity(capacity), storage(buffer_size * capacity) {
    items.reserve(capacity);
  }
  char* buffer(size_t i) { return storage.data() + i * buffer_size; }

  size_t buffer_size;
  size_t capacity;
  std::vector<char> storage;
  std::vector<Datagram> items;  // what the last Receive() took, in arrival order
};

/// The receive buffer a listening socket asks for: at 400,000 datagrams a second it covers
/// about 20 ms without the listener thread.
constexpr int kReceiveBufferBytes = 8 << 20;

/// An IPv4 datagram socket bound to all local addresses.
class UdpSocket {
 public:
  /// Creates the socket and binds it to 0.0.0.0:`port`, with no address-reuse option, and asks
  /// for a receive buffer of kReceiveBufferBytes, so that bursts and moments without CPU do not
  /// overflow it; it keeps what the system grants when it grants less. Throws
  /// Error("Socket Error # <n>\r\n<text>") when the socket cannot be made, and Error("Could not
  /// bind socket. Address and port are already in use.") for every failed bind.
  static std::unique_ptr<UdpSocket> Bind(int port);

  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  virtual ~UdpSocket() = default;

  /// Listener thread: waits until datagrams are waiting, then takes those already waiting (up to
  /// the batch's capacity) into `batch.items`. A datagram longer than the batch's buffer size is
  /// taken from the socket and dropped, never delivered cut short. Returns false once Interrupt()
  /// has been called.
  virtual bool Receive(DatagramBatch& batch) = 0;

  /// Any thread: ends receiving. The waiting Receive() wakes at once; it and the later ones still
  /// take what had already arrived (within bounds), then return false.
  virtual void Interrupt() = 0;

  /// The size of the kernel's receive buffer that the socket obtained, in bytes as the system
  /// reports it; 0 when unknown.
  virtual int ReceiveBufferBytes() const { return 0; }
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_UDP_SOCKET_H_
