#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/scoped_fd-posix.h"
#include "core/udp_socket.h"

namespace taldrum {

namespace {

// recvmmsg takes a batch into buffers of the socket's own, one per datagram, each as long as the
// longest datagram taken; the queue then gets each payload's own bytes. Receiving one datagram per
// call straight into the queue would save that copy but cost a system call each.
class PosixUdpSocket final : public UdpSocket {
 public:
  PosixUdpSocket(ScopedFd fd, ScopedFd wake_fd, size_t buffer_size, size_t batch)
      : fd_(std::move(fd)),
        wake_fd_(std::move(wake_fd)),
        buffer_size_(buffer_size),
        buffers_(buffer_size * batch),
        headers_(batch),
        iovecs_(batch),
        peers_(batch) {
    for (size_t i = 0; i < batch; ++i) {
      iovecs_[i] = {buffers_.data() + i * buffer_size, buffer_size};
      headers_[i].msg_hdr.msg_iov = &iovecs_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
      headers_[i].msg_hdr.msg_name = &peers_[i];
      headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
  }

  size_t Receive(HandOverQueue& queue) override {
    for (;;) {
      if (interrupted_) {
        // What the kernel already holds was sent to us before the stop: take it, within bounds,
        // so that a stop loses nothing that had arrived.
        if (drains_left_ == 0) return 0;
        --drains_left_;
        const size_t taken = Take(queue);
        if (taken < headers_.size()) drains_left_ = 0;
        if (taken > 0) return taken;
        continue;
      }
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (fds[1].revents) {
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

  void Interrupt() override {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
  }

 private:
  // Takes the datagrams waiting now into `queue`; returns how many recvmmsg took, oversized ones
  // included.
  size_t Take(HandOverQueue& queue) {
    const int n = ::recvmmsg(fd_.get(), headers_.data(), static_cast<unsigned>(headers_.size()),
                             MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    HandOverQueue::Filler filler = queue.Fill();
    for (int i = 0; i < n; ++i) {
      msghdr& header = headers_[i].msg_hdr;
      // The kernel marks a datagram that did not fit; it is already gone from the socket.
      if (!(header.msg_flags & MSG_TRUNC)) {
        const sockaddr_in& from = peers_[i];
        filler.Add(std::string_view(buffers_.data() + i * buffer_size_, headers_[i].msg_len),
                   ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
      }
      header.msg_namelen = sizeof(sockaddr_in);
    }
    return static_cast<size_t>(n);
  }

  ScopedFd fd_;
  ScopedFd wake_fd_;
  size_t buffer_size_;
  std::vector<char> buffers_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> iovecs_;
  std::vector<sockaddr_in> peers_;
  bool interrupted_ = false;  // listener thread only
  int drains_left_ = 256;     // batches still taken after an interrupt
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

std::unique_ptr<UdpSocket> UdpSocket::Bind(int port, size_t buffer_size, size_t batch) {
  ScopedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw SocketError(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (port > 65535 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw Error("Could not bind socket. Address and port are already in use.");
  }
  EnlargeReceiveBuffer(fd.get(), kReceiveBufferBytes);
  ScopedFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd.get() < 0) throw SocketError(errno);
  return std::make_unique<PosixUdpSocket>(std::move(fd), std::move(wake_fd), buffer_size, batch);
}

}  // namespace taldrum
