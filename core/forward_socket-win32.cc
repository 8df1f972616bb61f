// clang-format off
#include "core/winsock-win32.h"  // before windows.h
// clang-format on
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>

#include "core/error.h"
#include "core/forward_socket.h"
#include "core/forward_tls-win32.h"
#include "core/platform.h"

namespace taldrum {

namespace {

// Winsock cannot say how much of what was written the server has acknowledged: this much of the
// last bytes written is taken as not yet acknowledged, and goes again when a connection breaks.
constexpr size_t kAssumedInFlight = 1 << 20;

std::string AddressText(const sockaddr* address, size_t length) {
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  if (::getnameinfo(address, static_cast<socklen_t>(length), host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    // Connect only reports this text, so a failure to format it does not fail the connection.
    return "?";
  }
  if (address->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

// Expects the non-blocking socket that Connect prepares: recv is called without flags here, so on
// a blocking socket Check would hang until the server sent something.
class WinForwardSocket final : public ForwardSocket {
 public:
  WinForwardSocket(ScopedSocket socket, bool stream)
      : socket_(std::move(socket)), stream_(stream) {}

  size_t Send(std::string_view data, std::chrono::milliseconds timeout) override {
    // Winsock's send takes an int length, so longer data is cut to 1 GiB (1 << 30) and the count
    // returned tells how much went.
    const int size = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
    for (;;) {
      const int sent = ::send(socket_.get(), data.data(), size, 0);
      if (sent != SOCKET_ERROR) {
        // Only bytes the system took are counted, since Unacknowledged works from this total.
        written_ += static_cast<uint64_t>(sent);
        return static_cast<size_t>(sent);
      }
      const int code = ::WSAGetLastError();
      if (code != WSAEWOULDBLOCK) throw Error(SystemErrorText(code));
      WSAPOLLFD poll{socket_.get(), POLLWRNORM, 0};
      const int ready = ::WSAPoll(&poll, 1, static_cast<INT>(timeout.count()));
      if (ready == SOCKET_ERROR) throw Error(SystemErrorText(::WSAGetLastError()));
      if (ready == 0) return 0;
      // Check throws the reason if the connection is gone; otherwise the loop tries send again.
      if (poll.revents & (POLLERR | POLLHUP)) Check();
    }
  }

  size_t Unacknowledged() override {
    if (!stream_) return 0;
    // Until a mebibyte has been written the total itself is the answer: 300000 written gives
    // 300000, while 5000000 gives 1048576.
    return static_cast<size_t>(std::min<uint64_t>(written_, kAssumedInFlight));
  }

  void Check() override {
    char scratch[4096];
    for (;;) {
      const int got = ::recv(socket_.get(), scratch, sizeof scratch, 0);
      if (got > 0) continue;
      // A stream's 0 is the server's orderly close; an empty datagram also reads as 0 and means
      // nothing.
      if (got == 0) {
        if (stream_) throw Error("closed by the server");
        return;
      }
      const int code = ::WSAGetLastError();
      if (code == WSAEWOULDBLOCK) return;
      // A datagram socket hears of an unreachable port here; the next datagram may go.
      if (!stream_ && code == WSAECONNRESET) return;
      throw Error(SystemErrorText(code));
    }
  }

 private:
  ScopedSocket socket_;
  const bool stream_;
  // Total over the connection's life; it never goes down, as no acknowledgement is seen.
  uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<ForwardSocket> ForwardSocket::Connect(ForwardTransport transport,
                                                      const std::string& host, uint16_t port,
                                                      std::chrono::milliseconds timeout,
                                                      const ForwardTls& tls, std::string& address) {
  // Comes first because getaddrinfo and the other Winsock calls fail until the library is
  // initialised.
  StartWinsock();
  const bool stream = transport != ForwardTransport::kUdp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_protocol = stream ? IPPROTO_TCP : IPPROTO_UDP;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) throw Error(SystemErrorText(resolved));
  // Overwritten by each failed attempt, so the Error thrown at the end carries the last address's
  // reason.
  std::string reason = "no address";
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    ScopedSocket s(::socket(at->ai_family, at->ai_socktype, at->ai_protocol));
    if (s.get() == INVALID_SOCKET) {
      reason = SystemErrorText(::WSAGetLastError());
      continue;
    }
    // Set before connect, so that connect returns at once with WSAEWOULDBLOCK and the wait below
    // can be limited by `timeout`.
    u_long on = 1;
    ::ioctlsocket(s.get(), FIONBIO, &on);
    if (::connect(s.get(), at->ai_addr, static_cast<int>(at->ai_addrlen)) == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      if (code != WSAEWOULDBLOCK) {
        reason = SystemErrorText(code);
        continue;
      }
      WSAPOLLFD poll{s.get(), POLLWRNORM, 0};
      const int ready = ::WSAPoll(&poll, 1, static_cast<INT>(timeout.count()));
      if (ready == 0) {
        reason = "Connection timed out";
        continue;
      }
      int error = 0;
      int length = sizeof error;
      if (ready == SOCKET_ERROR) {
        error = ::WSAGetLastError();
      } else if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                              &length) != 0) {
        error = ::WSAGetLastError();
      }
      // An error or hang-up event without a code in SO_ERROR still means no connection; without
      // this line the socket would be taken as open.
      if (error == 0 && (poll.revents & (POLLERR | POLLHUP))) error = WSAECONNREFUSED;
      if (error != 0) {
        reason = SystemErrorText(error);
        continue;
      }
    }
    // TCP_NODELAY sends small messages without waiting for earlier ones to be acknowledged;
    // keep-alive probes uncover a dead server on an idle connection.
    if (stream) {
      const BOOL yes = TRUE;
      ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
      ::setsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
    }
    address = AddressText(at->ai_addr, at->ai_addrlen);
    ::freeaddrinfo(found);
    // The list is already freed, so a TLS failure thrown here ends Connect without trying another
    // address.
    if (transport == ForwardTransport::kTls) return StartTls(std::move(s), host, tls, timeout);
    return std::make_unique<WinForwardSocket>(std::move(s), stream);
  }
  ::freeaddrinfo(found);
  throw Error(reason);
}

}  // namespace taldrum
