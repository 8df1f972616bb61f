// The platform's TCP sockets as the TCP listener's thread uses them: one listening socket and the
// connections it accepted, each known by a slot number (tcp_socket-posix.cc: epoll,
// tcp_socket-win32.cc: Winsock).
#ifndef TALDRUM_CORE_TCP_SOCKET_H_
#define TALDRUM_CORE_TCP_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/address.h"

namespace taldrum {

/// The far end of a connection.
struct TcpPeer {
  IpAddress address{};  // an IPv4 peer in its IPv4-mapped form
  uint16_t port = 0;
};

/// A listening socket on all local addresses (IPv4, or IPv6 and IPv4 on one dual-stack socket)
/// and up to `slot_count` connections. Every method but Wake() belongs to the listener's thread.
class TcpSocket {
 public:
  /// Creates the socket, binds it to 0.0.0.0:`port` (`ipv6`: to [::]:`port`, dual-stack, where
  /// IPv4 peers arrive in their IPv4-mapped form) so that no other socket may take the port
  /// while it listens, and listens. Where the process may open fewer files than `slot_count`
  /// connections need, the soft limit is raised to the hard one. Throws Error("Socket Error #
  /// <n>\r\n<text>") when the socket cannot be made, and Error("Could not bind socket. Address
  /// and port are already in use.") for every failed bind.
  static std::unique_ptr<TcpSocket> Listen(int port, size_t slot_count, bool ipv6 = false);

  TcpSocket() = default;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  virtual ~TcpSocket() = default;

  /// What Wait() found.
  struct Ready {
    bool accept = false;           // a connection waits to be accepted
    std::vector<size_t> readable;  // the slots of connections with bytes to read, or ended
  };
  /// Waits until a connection can be accepted or read, or Wake() is called, or `timeout` has
  /// passed (a negative one: no end), and says which.
  virtual void Wait(Ready& ready, std::chrono::milliseconds timeout) = 0;
  /// Waits until Wake() is called (or `timeout` has passed); reads and accepts nothing.
  virtual void Sleep(std::chrono::milliseconds timeout) = 0;

  enum class Accepted {
    kNone,     // no connection waits
    kOpened,   // the connection is open in the slot
    kRefused,  // the system had no file handle for it: it was taken and closed again
  };
  /// Takes one waiting connection into the free slot `slot`; `peer` is set unless kNone.
  virtual Accepted Accept(size_t slot, TcpPeer& peer) = 0;
  /// Takes one waiting connection and closes it at once with a reset; false when none waits.
  virtual bool Refuse(TcpPeer& peer) = 0;
  /// Stops listening: further connections are refused by the system.
  virtual void StopListening() = 0;

  static constexpr ptrdiff_t kNothingYet = -1;
  /// Reads what the connection holds, up to `size` bytes: the number of bytes, 0 once it has
  /// ended (closed or reset by the peer, or failed), or kNothingYet.
  virtual ptrdiff_t Read(size_t slot, char* buffer, size_t size) = 0;
  /// The bytes that the connection's socket holds now, ready to be read.
  virtual size_t Waiting(size_t slot) = 0;
  /// Sends what the system's buffer for the connection takes of `size` bytes, without waiting:
  /// the bytes taken (fewer than `size`, even 0, when the buffer is full), or -1 once the
  /// connection has failed.
  virtual ptrdiff_t Write(size_t slot, const char* data, size_t size) = 0;
  /// Closes the connection; its slot is free again.
  virtual void Close(size_t slot) = 0;

  /// Any thread: makes a waiting or the next Wait() or Sleep() return.
  virtual void Wake() = 0;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_TCP_SOCKET_H_
