#include <arpa/inet.h>
#include <errno.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/scoped_fd-posix.h"
#include "core/socket_address-posix.h"
#include "core/udp_socket.h"

namespace taldrum {

namespace {

// recvmmsg takes a batch into buffers of the socket's own, one per datagram, each as long as the
// longest datagram taken; the queue then gets each payload's own bytes. Receiving one datagram per
// call straight into the queue would save that copy but cost a system call each.
class PosixUdpSocket final : public UdpSocket {
 public:
  PosixUdpSocket(ScopedFd fd, ScopedFd wake_fd, size_t buffer_size, size_t batch)
      : fd_(std::move(fd)), wake_fd_(std::move(wake_fd)) {
    Shape(buffer_size, batch);
  }

  size_t Receive(HandOverQueue& queue, int timeout_ms) override {
    for (;;) {
      if (held_) return 0;
      if (interrupted_) return Drain(queue);
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw SocketError(errno);
      }
      if (ready == 0) return 0;
      if (fds[1].revents) {
        // Held is set before the wake is written, so a wake of a hold is never taken for a stop.
        if (held_) return 0;
        interrupted_ = true;
        continue;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      if (const size_t taken = Take(queue)) return taken;
    }
  }

  int ReceiveBufferBytes() const override {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return 0;
    return size;
  }

  bool Hold() override {
    held_ = true;
    Signal();
    return true;
  }

  void Resume(size_t buffer_size, size_t batch) override {
    uint64_t signals;
    [[maybe_unused]] ssize_t n = ::read(wake_fd_.get(), &signals, sizeof signals);
    held_ = false;
    Shape(buffer_size, batch);
    Lost();
    lost_ = 0;
  }

  // New arrivals end before the listener is woken. Connected to 127.0.0.1 at its own port, the
  // socket takes datagrams from that address alone, which no other socket can send from while this
  // one holds the port; the kernel refuses every other datagram as it would at a closed port,
  // and leaves those already queued where they are.
  // A dual-stack socket is connected to the IPv4-mapped form of 127.0.0.1, which refuses IPv6
  // senders as well and needs no IPv6 loopback on the machine.
  void Interrupt() override {
    SocketAddress self{};
    socklen_t length = sizeof self;
    {
      // The kernel takes a connect beside a receive, but the thread sanitizer counts the socket's
      // state as memory: the lock orders the two for it, at the cost of one uncontended lock per
      // batch received.
      std::lock_guard<std::mutex> lock(calls_);
      if (::getsockname(fd_.get(), &self.any, &length) == 0) {
        if (self.any.sa_family == AF_INET6) {
          const IpAddress loopback = MappedIPv4(INADDR_LOOPBACK);
          std::memcpy(&self.v6.sin6_addr, loopback.data(), loopback.size());
        } else {
          self.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        sealed_ = ::connect(fd_.get(), &self.any, length) == 0;
      }
    }
    Signal();
  }

  // SO_MEMINFO gives the kernel's count of the datagrams it dropped for the socket at any moment,
  // so a loss is known once the reads after it are done, also when nothing follows it. (The count
  // that SO_RXQ_OVFL attaches to each datagram tells only with the next datagram queued.)
  uint64_t Lost() override {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
        length > SK_MEMINFO_DROPS * sizeof info[0]) {
      // The kernel's count wraps at 2^32; the difference is right across the wrap.
      lost_ += static_cast<uint32_t>(info[SK_MEMINFO_DROPS] - drops_seen_);
      drops_seen_ = info[SK_MEMINFO_DROPS];
    }
    return lost_;
  }

 private:
  void Shape(size_t buffer_size, size_t batch) {
    buffer_size_ = buffer_size;
    buffers_.assign(buffer_size * batch, 0);
    headers_.assign(batch, mmsghdr{});
    iovecs_.assign(batch, iovec{});
    peers_.assign(batch, SocketAddress{});
    for (size_t i = 0; i < batch; ++i) {
      iovecs_[i] = {buffers_.data() + i * buffer_size, buffer_size};
      headers_[i].msg_hdr.msg_iov = &iovecs_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
      headers_[i].msg_hdr.msg_name = &peers_[i];
    }
  }

  // Wakes the waiting Receive(); the eventfd stays readable until Resume() reads it.
  void Signal() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  }

  // After Interrupt(): takes what the kernel holds, a batch per call, then 0. A datagram that had
  // passed the kernel's check of the port just before the seal may still be on its way into the
  // socket, so an empty socket is given a moment before it counts as drained. Should the seal have
  // failed, datagrams keep coming, and the drain ends after a bounded number of batches.
  size_t Drain(HandOverQueue& queue) {
    while (!drained_) {
      if (!sealed_ && --drains_left_ == 0) drained_ = true;
      if (const size_t taken = Take(queue)) return taken;
      pollfd fd = {fd_.get(), POLLIN, 0};
      if (::poll(&fd, 1, kLastArrivalMs) <= 0) drained_ = true;
    }
    return 0;
  }

  // Takes the datagrams waiting now into `queue`; returns how many recvmmsg took, oversized ones
  // included.
  size_t Take(HandOverQueue& queue) {
    for (mmsghdr& header : headers_) header.msg_hdr.msg_namelen = sizeof(SocketAddress);
    int n;
    {
      std::lock_guard<std::mutex> lock(calls_);
      n = ::recvmmsg(fd_.get(), headers_.data(), static_cast<unsigned>(headers_.size()),
                     MSG_DONTWAIT, nullptr);
    }
    if (n <= 0) return 0;
    HandOverQueue::Filler filler = queue.Fill();
    for (int i = 0; i < n; ++i) {
      const msghdr& header = headers_[i].msg_hdr;
      // The kernel marks a datagram that did not fit; it is already gone from the socket.
      if (!(header.msg_flags & MSG_TRUNC)) {
        const SocketAddress& from = peers_[i];
        filler.Add(std::string_view(buffers_.data() + i * buffer_size_, headers_[i].msg_len),
                   AddressOf(from), PortOf(from));
      }
    }
    return static_cast<size_t>(n);
  }

  // How long an empty socket is watched for late arrivals once it refuses new ones.
  static constexpr int kLastArrivalMs = 10;

  ScopedFd fd_;
  ScopedFd wake_fd_;
  size_t buffer_size_ = 0;
  std::vector<char> buffers_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> iovecs_;
  std::vector<SocketAddress> peers_;
  std::atomic<bool> sealed_{false};  // Interrupt() made the socket refuse new datagrams
  std::atomic<bool> held_{false};    // Hold() until Resume()
  std::mutex calls_;                 // orders Interrupt()'s connect and the receives
  // Listener thread only:
  bool interrupted_ = false;
  bool drained_ = false;     // everything that had arrived before the interrupt is taken
  int drains_left_ = 256;    // batches still taken after an interrupt when the seal failed
  uint32_t drops_seen_ = 0;  // the kernel's count of dropped datagrams when last asked
  uint64_t lost_ = 0;
};

// Asks for a receive buffer of `bytes` as getsockopt reports it. The kernel doubles every request
// (the other half pays for its bookkeeping), so half is asked for. SO_RCVBUFFORCE passes the
// system's limit where the process may (CAP_NET_ADMIN); elsewhere SO_RCVBUF is asked for as much
// as net.core.rmem_max allows. A refusal keeps the buffer as it was: a smaller buffer loses
// datagrams sooner, but it works.
void EnlargeReceiveBuffer(int fd, int bytes) {
  int request = bytes / 2;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof request) == 0) return;
  std::ifstream limit_file("/proc/sys/net/core/rmem_max");
  long limit = 0;
  if (limit_file >> limit && limit > 0 && limit < request) request = static_cast<int>(limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request, sizeof request);
}

}  // namespace

std::unique_ptr<UdpSocket> UdpSocket::Bind(int port, size_t buffer_size, size_t batch,
                                           int receive_buffer_bytes, bool ipv6) {
  ScopedFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw SocketError(errno);
  if (ipv6 && !MakeDualStack(fd.get())) throw SocketError(errno);
  SocketAddress address;
  const socklen_t length = AnyAddress(ipv6, port, address);
  if (port > 65535 || ::bind(fd.get(), &address.any, length) != 0) {
    throw Error("Could not bind socket. Address and port are already in use.");
  }
  EnlargeReceiveBuffer(fd.get(), receive_buffer_bytes);
  ScopedFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd.get() < 0) throw SocketError(errno);
  return std::make_unique<PosixUdpSocket>(std::move(fd), std::move(wake_fd), buffer_size, batch);
}

}  // namespace taldrum
