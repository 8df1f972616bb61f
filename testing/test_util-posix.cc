/*
 * Gives tests real sockets on Linux: ports that are free or deliberately occupied, datagrams and
 * TCP connections from a chosen source address, and a file that cannot be read. The address
 * helpers turn text into socket addresses of either family, and the senders pair the source with
 * the loopback address of the same family. Holders and clients own one descriptor each, with -1
 * for none, and close it in their destructors. A holder that cannot get its port stays empty,
 * while a failed client or datagram throws.
 */
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/platform.h"
#include "core/socket_address-posix.h"
#include "testing/test_util.h"

namespace taldrum::testing {

namespace {

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// `ip` of either family at `port`; its length goes to `length`.
SocketAddress AnyFamilyAddress(const std::string& ip, int port, socklen_t& length) {
  SocketAddress address{};
  // A colon occurs in every IPv6 address and in no dotted IPv4 one, so it decides the family.
  if (ip.find(':') == std::string::npos) {
    address.v4 = Address(ip, port);
    length = sizeof address.v4;
  } else {
    address.v6.sin6_family = AF_INET6;
    address.v6.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &address.v6.sin6_addr);
    length = sizeof address.v6;
  }
  return address;
}

// The loopback address of `from_ip`'s family.
std::string LoopbackFor(const std::string& from_ip) {
  return from_ip.find(':') == std::string::npos ? "127.0.0.1" : "::1";
}

// A port of the given socket type that the system had free a moment ago.
int FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  // Port 0 lets the kernel choose; getsockname then tells which port it took. The socket is closed
  // before returning, so that the caller can bind the port itself.
  sockaddr_in address = Address("0.0.0.0", 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

void SendDatagram(const std::string& from_ip, int port, std::string_view payload) {
  socklen_t length = 0;
  SocketAddress from = AnyFamilyAddress(from_ip, 0, length);
  // Both calls set the same length, since the target has the family of the source; one variable
  // therefore serves bind and sendto.
  SocketAddress to = AnyFamilyAddress(LoopbackFor(from_ip), port, length);
  int fd = ::socket(from.any.sa_family, SOCK_DGRAM, 0);
  if (::bind(fd, &from.any, length) != 0 ||
      ::sendto(fd, payload.data(), payload.size(), 0, &to.any, length) !=
          static_cast<ssize_t>(payload.size())) {
    ::close(fd);
    throw std::runtime_error("cannot send a datagram from " + from_ip);
  }
  ::close(fd);
}

PortHolder::PortHolder(int port) : handle_(::socket(AF_INET, SOCK_DGRAM, 0)) {
  sockaddr_in address = Address("0.0.0.0", port);
  if (::bind(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), sizeof address)) {
    ::close(static_cast<int>(handle_));
    // Marks the port as not held, and keeps the destructor from closing the descriptor again.
    handle_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

int FreeTcpPort() { return FreePort(SOCK_STREAM); }

TcpPortHolder::TcpPortHolder(int port, bool reuse) : handle_(::socket(AF_INET, SOCK_STREAM, 0)) {
  const int on = 1;
  // The option counts only when set before bind. On Linux it allows a port whose earlier
  // connections are still in TIME_WAIT, but not one with another listener.
  if (reuse) ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Address("0.0.0.0", port);
  if (::bind(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(static_cast<int>(handle_), 8)) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

TcpPortHolder::~TcpPortHolder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

TcpClient::TcpClient(const std::string& from_ip, int port) : handle_(-1) {
  socklen_t length = 0;
  SocketAddress from = AnyFamilyAddress(from_ip, 0, length);
  SocketAddress to = AnyFamilyAddress(LoopbackFor(from_ip), port, length);
  handle_ = ::socket(from.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int fd = static_cast<int>(handle_);
  if (fd < 0 || ::bind(fd, &from.any, length) != 0 || ::connect(fd, &to.any, length) != 0) {
    // Taken before close, which may change errno.
    const std::string reason = taldrum::SystemErrorText(errno);
    // The destructor does not run when the constructor throws, so the descriptor is closed here.
    if (fd >= 0) ::close(fd);
    handle_ = -1;
    throw std::runtime_error("cannot connect from " + from_ip + ": " + reason);
  }
}

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part: of 10 bytes it may accept 4, and the next pass sends the
    // other 6. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
    // would kill the test.
    const ssize_t n = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool TcpClient::WaitDelivered(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int unacknowledged = 0;
    // SIOCOUTQ counts the bytes the peer's TCP has not acknowledged. Zero means they reached its
    // kernel, not that the program there has read them.
    if (::ioctl(static_cast<int>(handle_), SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool TcpClient::WaitClosedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{static_cast<int>(handle_), POLLIN, 0};
    // A timeout or an interrupting signal goes back to the deadline check, which decides whether
    // to wait on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    // Data that arrives is thrown away; 0 is an orderly end and a negative result an error such as
    // a reset, and both count as closed.
    if (::recv(static_cast<int>(handle_), buffer, sizeof buffer, 0) <= 0) return true;
  }
}

void TcpClient::Close(bool reset) {
  if (handle_ < 0) return;
  if (reset) {
    // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
    // normal ending.
    const linger now{1, 0};
    ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool SourceAddressesArrive() { return true; }

bool IPv6LoopbackWorks() {
  // Probed once per process, on the first call; later calls return the stored answer.
  static const bool works = [] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    socklen_t length = 0;
    SocketAddress self = AnyFamilyAddress("::1", 0, length);
    bool arrived = false;
    // The socket sends to itself: getsockname replaces port 0 in the address with the chosen port,
    // which sendto then needs as its target.
    if (::bind(fd, &self.any, length) == 0 && ::getsockname(fd, &self.any, &length) == 0 &&
        ::sendto(fd, "probe", 5, 0, &self.any, length) == 5) {
      pollfd p{fd, POLLIN, 0};
      char buffer[8];
      arrived = ::poll(&p, 1, 1000) == 1 && ::recv(fd, buffer, sizeof buffer, 0) == 5;
    }
    ::close(fd);
    return arrived;
  }();
  return works;
}

// Opening a link that leads back to itself fails with ELOOP, so that error's text is the expected
// reason. The link's target is the bare file name, resolved in the link's own folder: "logs/a"
// points to "a" there. Creating the link throws if the path already exists.
UnreadableFile::UnreadableFile(const std::string& path) : reason_(taldrum::SystemErrorText(ELOOP)) {
  // A link to itself cannot be read, not even by root.
  std::filesystem::create_symlink(std::filesystem::path(path).filename(), path);
}

// There is no handle to release; the link itself stays on disk.
UnreadableFile::~UnreadableFile() = default;

}  // namespace taldrum::testing
