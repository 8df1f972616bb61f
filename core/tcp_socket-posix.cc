#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/error.h"
#include "core/scoped_fd-posix.h"
#include "core/socket_address-posix.h"
#include "core/tcp_socket.h"

namespace taldrum {

namespace {

// Files the process needs besides its connections: logs, message files, the other sockets.
constexpr rlim_t kOtherFiles = 64;
// epoll data of the two descriptors that are not connections.
constexpr uint64_t kListenTag = UINT64_MAX;
constexpr uint64_t kWakeTag = UINT64_MAX - 1;
// Events taken per epoll_wait; level-triggered, so those left over come with the next one.
constexpr int kEvents = 256;

// Many systems start a process with a soft limit of 1024 files, which 1,024 connections would
// exhaust before the listener's own limit is reached; the hard limit is the process's to take.
void RaiseOpenFileLimit(size_t slot_count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t needed = static_cast<rlim_t>(slot_count) + kOtherFiles;
  if (limit.rlim_cur >= needed || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the limit as it was
}

TcpPeer PeerOf(const SocketAddress& address) { return {AddressOf(address), PortOf(address)}; }

// Closing with a zero linger sends a reset: the peer learns at once that it was refused.
void CloseWithReset(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

class PosixTcpSocket final : public TcpSocket {
 public:
  PosixTcpSocket(ScopedFd listen_fd, ScopedFd epoll_fd, ScopedFd wake_fd, size_t slot_count)
      : listen_fd_(std::move(listen_fd)),
        epoll_fd_(std::move(epoll_fd)),
        wake_fd_(std::move(wake_fd)),
        spare_fd_(OpenSpare()),
        fds_(slot_count, -1),
        events_(kEvents) {}

  ~PosixTcpSocket() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Wait(Ready& ready, std::chrono::milliseconds timeout) override {
    ready.accept = false;
    ready.readable.clear();
    int n;
    do {
      n = ::epoll_wait(epoll_fd_.get(), events_.data(), kEvents, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events_[i].data.u64;
      if (tag == kListenTag) {
        ready.accept = true;
      } else if (tag == kWakeTag) {
        ClearWake();
      } else {
        ready.readable.push_back(static_cast<size_t>(tag));
      }
    }
  }

  void Sleep(std::chrono::milliseconds timeout) override {
    pollfd wake{wake_fd_.get(), POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(timeout.count())) > 0) ClearWake();
  }

  Accepted Accept(size_t slot, TcpPeer& peer) override {
    const int fd = TakeConnection(peer);
    if (fd == kNoConnection) return Accepted::kNone;
    if (fd == kNoHandle) return Accepted::kRefused;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = slot;
    if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      CloseWithReset(fd);
      return Accepted::kRefused;
    }
    fds_[slot] = fd;
    return Accepted::kOpened;
  }

  bool Refuse(TcpPeer& peer) override {
    const int fd = TakeConnection(peer);
    if (fd == kNoConnection) return false;
    if (fd >= 0) CloseWithReset(fd);
    return true;
  }

  void StopListening() override {
    if (listen_fd_.get() < 0) return;
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, listen_fd_.get(), nullptr);
    listen_fd_.Close();
  }

  ptrdiff_t Read(size_t slot, char* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::recv(fds_[slot], buffer, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingYet;
      return 0;  // reset, or failed: the connection has ended either way
    }
  }

  ptrdiff_t Write(size_t slot, const char* data, size_t size) override {
    for (;;) {
      // MSG_NOSIGNAL: a peer that has gone costs this connection, not the process (SIGPIPE).
      const ssize_t n = ::send(fds_[slot], data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  size_t Waiting(size_t slot) override {
    int bytes = 0;
    if (::ioctl(fds_[slot], FIONREAD, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<size_t>(bytes);
  }

  void Close(size_t slot) override {
    ::close(fds_[slot]);  // leaves the epoll set with it
    fds_[slot] = -1;
  }

  void Wake() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  }

 private:
  static constexpr int kNoConnection = -1;
  static constexpr int kNoHandle = -2;

  static int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  // Accepts one waiting connection; kNoConnection when none waits. When the process has no file
  // handle left, a connection that stayed waiting would keep the listening socket readable and
  // the thread spinning: the spare handle is given up for a moment to take it and close it
  // (kNoHandle).
  int TakeConnection(TcpPeer& peer) {
    for (;;) {
      SocketAddress address{};
      socklen_t length = sizeof address;
      const int fd =
          ::accept4(listen_fd_.get(), &address.any, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        peer = PeerOf(address);
        return fd;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EMFILE && errno != ENFILE) return kNoConnection;
      if (spare_fd_.get() < 0) {
        spare_fd_ = ScopedFd(OpenSpare());
        if (spare_fd_.get() < 0) {
          Sleep(std::chrono::milliseconds(10));  // nothing to give up: at least do not spin
          return kNoConnection;
        }
      }
      spare_fd_.Close();
      length = sizeof address;
      const int taken = ::accept4(listen_fd_.get(), &address.any, &length, SOCK_CLOEXEC);
      if (taken >= 0) {
        peer = PeerOf(address);
        CloseWithReset(taken);
      }
      spare_fd_ = ScopedFd(OpenSpare());
      return taken >= 0 ? kNoHandle : kNoConnection;
    }
  }

  void ClearWake() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
  }

  ScopedFd listen_fd_;
  ScopedFd epoll_fd_;
  ScopedFd wake_fd_;
  ScopedFd spare_fd_;
  std::vector<int> fds_;  // by slot; -1 for a free slot
  std::vector<epoll_event> events_;
};

}  // namespace

std::unique_ptr<TcpSocket> TcpSocket::Listen(int port, size_t slot_count, bool ipv6) {
  RaiseOpenFileLimit(slot_count);
  ScopedFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw SocketError(errno);
  if (ipv6 && !MakeDualStack(fd.get())) throw SocketError(errno);
  // Here SO_REUSEADDR lets the port be bound again while connections of an earlier run wait out
  // TIME_WAIT (a restart would fail for a minute otherwise); it does not let a second socket bind
  // a port on which one listens, which stays refused.
  const int reuse = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  SocketAddress address;
  const socklen_t length = AnyAddress(ipv6, port, address);
  // Two sockets that bind at the same moment both succeed; the second then fails to listen.
  if (port < 0 || port > 65535 || ::bind(fd.get(), &address.any, length) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    throw Error("Could not bind socket. Address and port are already in use.");
  }
  ScopedFd epoll_fd(::epoll_create1(EPOLL_CLOEXEC));
  if (epoll_fd.get() < 0) throw SocketError(errno);
  ScopedFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd.get() < 0) throw SocketError(errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kListenTag;
  if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0) throw SocketError(errno);
  event.data.u64 = kWakeTag;
  if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, wake_fd.get(), &event) != 0) {
    throw SocketError(errno);
  }
  return std::make_unique<PosixTcpSocket>(std::move(fd), std::move(epoll_fd), std::move(wake_fd),
                                          slot_count);
}

}  // namespace taldrum
