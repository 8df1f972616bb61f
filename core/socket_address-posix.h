// Socket addresses of either family as the POSIX back ends make and receive them.
#ifndef TALDRUM_CORE_SOCKET_ADDRESS_POSIX_H_
#define TALDRUM_CORE_SOCKET_ADDRESS_POSIX_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "core/address.h"

namespace taldrum {

/// Room for an address of either family, as accept() and recvmmsg() fill it.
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
inline socklen_t AnyAddress(bool ipv6, int port, SocketAddress& address) {
  std::memset(&address, 0, sizeof address);
  if (!ipv6) {
    address.v4.sin_family = AF_INET;
    address.v4.sin_addr.s_addr = htonl(INADDR_ANY);
    address.v4.sin_port = htons(static_cast<uint16_t>(port));
    return sizeof address.v4;
  }
  address.v6.sin6_family = AF_INET6;
  address.v6.sin6_addr = in6addr_any;
  address.v6.sin6_port = htons(static_cast<uint16_t>(port));
  return sizeof address.v6;
}

/// Makes an AF_INET6 socket take IPv4 senders too, whatever net.ipv6.bindv6only says. Before bind.
inline bool MakeDualStack(int fd) {
  const int off = 0;
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0;
}

}  // namespace taldrum

#endif  // TALDRUM_CORE_SOCKET_ADDRESS_POSIX_H_
