/*
 * Resolves the server's name, tries its addresses in turn on non-blocking sockets, and returns the
 * first connection as a plain socket object or, for TLS, through StartTls. Because the sockets do
 * not block, Connect and Send wait in poll with the caller's timeout. Check drains the server's
 * input to learn of a close or a reset, and Send calls it when poll reports trouble.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/error.h"
#include "core/forward_socket.h"
#include "core/forward_tls-posix.h"
#include "core/platform.h"
#include "core/scoped_fd-posix.h"

namespace taldrum {

namespace {

std::string AddressText(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    // Brackets keep the port apart from the address's own colons: ::1 with port 6514 gives
    // [::1]:6514.
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  port = ntohs(in->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

class PosixForwardSocket final : public ForwardSocket {
 public:
  PosixForwardSocket(ScopedFd fd, bool stream) : fd_(std::move(fd)), stream_(stream) {}

  size_t Send(std::string_view data, std::chrono::milliseconds timeout) override {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a broken connection into EPIPE, and so into an Error;
      // without it SIGPIPE would by default kill the process.
      const ssize_t sent = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<size_t>(sent);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw Error(SystemErrorText(errno));
      pollfd fd{fd_.get(), POLLOUT, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
      if (ready < 0 && errno != EINTR) throw Error(SystemErrorText(errno));
      if (ready == 0) return 0;
      // Check's recv fetches the pending socket error and throws it; if it finds none, the loop
      // sends again.
      if (fd.revents & (POLLERR | POLLHUP)) Check();
    }
  }

  size_t Unacknowledged() override {
    if (!stream_) return 0;
    int queued = 0;
    // SIOCOUTQ counts the bytes still in the send queue, unsent or unacknowledged: 12000 written
    // with 9000 acknowledged gives 3000.
    if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0) return 0;
    return static_cast<size_t>(queued);
  }

  void Check() override {
    char scratch[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_.get(), scratch, sizeof scratch, MSG_DONTWAIT);
      if (got > 0) continue;
      // For a stream, 0 bytes means the end of input; for a datagram socket it is just an empty
      // datagram.
      if (got == 0) {
        if (stream_) throw Error("closed by the server");
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      throw Error(SystemErrorText(errno));
    }
  }

 private:
  ScopedFd fd_;
  const bool stream_;
};

}  // namespace

std::unique_ptr<ForwardSocket> ForwardSocket::Connect(ForwardTransport transport,
                                                      const std::string& host, uint16_t port,
                                                      std::chrono::milliseconds timeout,
                                                      const ForwardTls& tls, std::string& address) {
  const bool stream = transport != ForwardTransport::kUdp;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) {
    throw Error(resolved == EAI_SYSTEM ? SystemErrorText(errno) : ::gai_strerror(resolved));
  }
  // Holds the latest failure, so the final Error names the reason of the last address tried; this
  // first text survives only if the list is empty.
  std::string reason = "no address";
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    ScopedFd fd(
        ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol));
    if (fd.get() < 0) {
      reason = SystemErrorText(errno);
      continue;
    }
    if (::connect(fd.get(), at->ai_addr, at->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        reason = SystemErrorText(errno);
        continue;
      }
      pollfd wait{fd.get(), POLLOUT, 0};
      const int ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
      int error = 0;
      socklen_t length = sizeof error;
      if (ready <= 0) {
        reason = "Connection timed out";
        continue;
      }
      // Writable only means that the attempt has ended; SO_ERROR says whether it succeeded.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0) {
        reason = SystemErrorText(error);
        continue;
      }
    }
    if (stream) {
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    // Must precede freeaddrinfo, which frees the list that `at` points into.
    address = AddressText(at->ai_addr);
    ::freeaddrinfo(found);
    // A TLS failure throws from here, so the remaining addresses are not tried.
    if (transport == ForwardTransport::kTls) return StartTls(std::move(fd), host, tls, timeout);
    return std::make_unique<PosixForwardSocket>(std::move(fd), stream);
  }
  ::freeaddrinfo(found);
  throw Error(reason);
}

}  // namespace taldrum
