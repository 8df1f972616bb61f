// clang-format off
#include <winsock2.h>  // before windows.h
// clang-format on

#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "core/platform.h"
#include "core/winsock-win32.h"
#include "testing/test_util.h"

namespace taldrum::testing {

namespace {

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// `ip` of either family at `port`; its length goes to `length`.
SocketAddress AnyFamilyAddress(const std::string& ip, int port, int& length) {
  SocketAddress address{};
  if (ip.find(':') == std::string::npos) {
    address.v4 = Address(ip, port);
    length = sizeof address.v4;
  } else {
    address.v6.sin6_family = AF_INET6;
    address.v6.sin6_port = htons(static_cast<u_short>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &address.v6.sin6_addr);
    length = sizeof address.v6;
  }
  return address;
}

// The loopback address of `from_ip`'s family.
std::string LoopbackFor(const std::string& from_ip) {
  return from_ip.find(':') == std::string::npos ? "127.0.0.1" : "::1";
}

// A port of the given socket type and protocol that the system had free a moment ago.
int FreePort(int type, int protocol) {
  // Socket calls fail until Winsock has been started, so each function here that may be a test's
  // first use of the network starts it itself.
  StartWinsock();
  SOCKET s = ::socket(AF_INET, type, protocol);
  // Port 0 lets the system pick a port, which getsockname reads back into the same address.
  // Closing the socket then frees the port for the caller.
  sockaddr_in address = Address("0.0.0.0", 0);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::closesocket(s);
  return ntohs(address.sin_port);
}

}  // namespace

int FreeUdpPort() { return FreePort(SOCK_DGRAM, IPPROTO_UDP); }

void SendDatagram(const std::string& from_ip, int port, std::string_view payload) {
  StartWinsock();
  int length = 0;
  SocketAddress from = AnyFamilyAddress(from_ip, 0, length);
  // Source and target share a family, so the length written twice is the same value and fits both
  // bind and sendto.
  SocketAddress to = AnyFamilyAddress(LoopbackFor(from_ip), port, length);
  SOCKET s = ::socket(from.any.sa_family, SOCK_DGRAM, IPPROTO_UDP);
  // The source is bound first so that the datagram leaves from that address; its port is left to
  // the system.
  if (::bind(s, &from.any, length) != 0 ||
      ::sendto(s, payload.data(), static_cast<int>(payload.size()), 0, &to.any, length) !=
          static_cast<int>(payload.size())) {
    ::closesocket(s);
    throw std::runtime_error("cannot send a datagram from " + from_ip);
  }
  ::closesocket(s);
}

PortHolder::PortHolder(int port) : handle_(-1) {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address = Address("0.0.0.0", port);
  // The handle stays -1 unless both steps succeed, so a port already taken leaves an empty holder
  // rather than an exception.
  if (s == INVALID_SOCKET ||
      ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    return;
  }
  handle_ = static_cast<intptr_t>(s);
}

PortHolder::~PortHolder() {
  if (handle_ >= 0) ::closesocket(static_cast<SOCKET>(handle_));
}

int FreeTcpPort() { return FreePort(SOCK_STREAM, IPPROTO_TCP); }

TcpPortHolder::TcpPortHolder(int port, bool reuse) : handle_(-1) {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return;
  const BOOL on = TRUE;
  // Must come before bind. On Windows this option can let the bind succeed even while another
  // socket has the port, which is broader than on Linux.
  if (reuse) {
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  }
  sockaddr_in address = Address("0.0.0.0", port);
  // Listening is enough for clients to connect: the system completes connections into the backlog
  // although nothing here accepts them.
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 8) != 0) {
    ::closesocket(s);
    return;
  }
  handle_ = static_cast<intptr_t>(s);
}

TcpPortHolder::~TcpPortHolder() {
  if (handle_ >= 0) ::closesocket(static_cast<SOCKET>(handle_));
}

TcpClient::TcpClient(const std::string& from_ip, int port) : handle_(-1) {
  StartWinsock();
  int length = 0;
  SocketAddress from = AnyFamilyAddress(from_ip, 0, length);
  SocketAddress to = AnyFamilyAddress(LoopbackFor(from_ip), port, length);
  SOCKET s = ::socket(from.any.sa_family, SOCK_STREAM, IPPROTO_TCP);
  // Binding first makes the peer see the given source address. The tests run left to right, so a
  // failed step skips the rest and its error code is the one reported.
  if (s == INVALID_SOCKET || ::bind(s, &from.any, length) != 0 ||
      ::connect(s, &to.any, length) != 0) {
    // Read before closesocket, which may overwrite the thread's last error.
    const int error = ::WSAGetLastError();
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error("cannot connect from " + from_ip + ": error " + std::to_string(error));
  }
  // Stored only after connecting; on failure the socket was closed above, because no destructor
  // runs for an object whose constructor throws.
  handle_ = static_cast<intptr_t>(s);
}

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Winsock takes the length as an int, so each call offers at most 1 << 20 = 1048576 bytes; a
    // text of 3 MiB needs at least three passes. Whatever part was taken is cut off the front
    // before the next pass.
    const int n = ::send(static_cast<SOCKET>(handle_), bytes.data(),
                         static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Answers at once from whether the connection is still open on this side; it says nothing of what
// the peer has acknowledged.
bool TcpClient::WaitDelivered(std::chrono::milliseconds) { return handle_ >= 0; }

bool TcpClient::WaitClosedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Computed anew in each pass, so that data arriving in between does not extend the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Only readable data is asked for; WSAPoll reports a hang-up or an error without being asked.
    WSAPOLLFD p{static_cast<SOCKET>(handle_), POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, static_cast<INT>(left.count())) <= 0) continue;
    char buffer[4096];
    // Received data is discarded and the wait goes on; an orderly end (0) and an error such as a
    // reset both mean that the peer has closed.
    if (::recv(static_cast<SOCKET>(handle_), buffer, sizeof buffer, 0) <= 0) return true;
  }
}

void TcpClient::Close(bool reset) {
  // Makes a second call harmless, such as the destructor's after an explicit Close.
  if (handle_ < 0) return;
  if (reset) {
    // Linger on with zero seconds: closesocket discards unsent data and resets the connection
    // instead of ending it normally.
    const linger now{1, 0};
    ::setsockopt(static_cast<SOCKET>(handle_), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char*>(&now), sizeof now);
  }
  ::closesocket(static_cast<SOCKET>(handle_));
  handle_ = -1;
}

bool IPv6LoopbackWorks() {
  // The static keeps the first answer for the whole process, so the probe and its wait of up to a
  // second happen once.
  static const bool works = [] {
    StartWinsock();
    SOCKET s = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return false;
    int length = 0;
    SocketAddress self = AnyFamilyAddress("::1", 0, length);
    bool arrived = false;
    // The address starts with port 0; getsockname fills in the real port, so that the socket can
    // send the probe to itself.
    if (::bind(s, &self.any, length) == 0 && ::getsockname(s, &self.any, &length) == 0 &&
        ::sendto(s, "probe", 5, 0, &self.any, length) == 5) {
      WSAPOLLFD p{s, POLLRDNORM, 0};
      char buffer[8];
      // Success needs the whole 5-byte probe back within 1000 ms, not merely a socket that could
      // be created.
      arrived = ::WSAPoll(&p, 1, 1000) == 1 && ::recv(s, buffer, sizeof buffer, 0) == 5;
    }
    ::closesocket(s);
    return arrived;
  }();
  return works;
}

bool SourceAddressesArrive() {
  static const bool arrive = [] {
    StartWinsock();
    SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address = Address("127.0.0.1", 0);
    int length = sizeof address;
    ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    bool same = false;
    try {
      SendDatagram("127.0.0.2", ntohs(address.sin_port), "probe");
      sockaddr_in from{};
      // recvfrom reads this as the room for the address and overwrites it with the size used, so
      // it is set again after getsockname.
      length = sizeof from;
      char buffer[8];
      if (::recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                     &length) >= 0) {
        // Both sides are in network byte order, so they compare without conversion; the source
        // port plays no part.
        same = from.sin_addr.s_addr == Address("127.0.0.2", 0).sin_addr.s_addr;
      }
    } catch (const std::exception&) {
    }
    ::closesocket(receiver);
    return same;
  }();
  return arrive;
}

UnreadableFile::UnreadableFile(const std::string& path)
    : reason_(taldrum::SystemErrorText(ERROR_SHARING_VIOLATION)) {
  // Share mode 0 makes other attempts to open the file fail with a sharing violation while this
  // handle is open, which is the error whose text is kept as the reason. OPEN_ALWAYS creates a
  // missing file and leaves the contents of an existing one alone.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) handle_ = reinterpret_cast<intptr_t>(file);
}

UnreadableFile::~UnreadableFile() {
  // Closing the handle ends the lock; the file itself stays on disk.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace taldrum::testing
