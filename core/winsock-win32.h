// What the Winsock back ends share: starting Winsock, and an owned socket.
#ifndef TALDRUM_CORE_WINSOCK_WIN32_H_
#define TALDRUM_CORE_WINSOCK_WIN32_H_

// clang-format off
#include <winsock2.h>  // before windows.h
#include <ws2tcpip.h>
// clang-format on

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/address.h"
#include "core/error.h"

namespace taldrum {

/// Starts Winsock once per process; it stays up until the process ends. Throws SocketError.
inline void StartWinsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw SocketError(started);
}

/// Room for an address of either family, as accept() and recvfrom() fill it.
union SocketAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

/// The sender's address: an IPv4 one, also one that a dual-stack socket reports in its
/// IPv4-mapped form, as IPv4-mapped.
inline IpAddress AddressOf(const SocketAddress& from) {
  if (from.any.sa_family == AF_INET) return MappedIPv4(ntohl(from.v4.sin_addr.s_addr));
  IpAddress address;
  std::memcpy(address.data(), &from.v6.sin6_addr, address.size());
  return address;
}

/// The sender's port, either family.
inline uint16_t PortOf(const SocketAddress& from) {
  return ntohs(from.any.sa_family == AF_INET ? from.v4.sin_port : from.v6.sin6_port);
}

/// Every local address at `port`: 0.0.0.0, or :: for a dual-stack socket (`ipv6`). Returns the
/// length of the address.
inline int AnyAddress(bool ipv6, int port, SocketAddress& address) {
  std::memset(&address, 0, sizeof address);  // 0.0.0.0 and :: alike
  if (!ipv6) {
    address.v4.sin_family = AF_INET;
    address.v4.sin_port = htons(static_cast<u_short>(port));
    return sizeof address.v4;
  }
  address.v6.sin6_family = AF_INET6;
  address.v6.sin6_port = htons(static_cast<u_short>(port));
  return sizeof address.v6;
}

/// Makes an AF_INET6 socket take IPv4 senders too; Windows makes it IPv6-only unless told.
/// Before bind.
inline bool MakeDualStack(SOCKET s) {
  DWORD off = 0;
  return ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                      sizeof off) == 0;
}

/// An owned socket, closed when it goes.
class ScopedSocket {
 public:
  explicit ScopedSocket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~ScopedSocket() { reset(); }
  ScopedSocket(ScopedSocket&& other) noexcept : s_(other.release()) {}
  ScopedSocket& operator=(ScopedSocket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;

  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }
  /// Closes what it owns and takes `s`.
  void reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = s;
  }

 private:
  SOCKET s_;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_WINSOCK_WIN32_H_
