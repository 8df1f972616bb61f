// clang-format off
#include <winsock2.h>  // before windows.h
// clang-format on

#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/scoped_handle-win32.h"
#include "core/udp_socket.h"
#include "core/winsock-win32.h"

namespace taldrum {

namespace {

// The socket signals `readable_` whenever a datagram arrives (which also makes it non-blocking);
// Interrupt() signals `interrupt_`, a manual-reset event that stays set, so the waiter wakes at
// once, and once the datagrams already waiting are taken every Receive() returns 0. recvfrom takes
// one datagram per call, so each goes straight into the queue's storage.
class WinUdpSocket final : public UdpSocket {
 public:
  WinUdpSocket(SOCKET s, size_t buffer_size, size_t batch)
      : socket_(s), buffer_size_(buffer_size), batch_(batch) {}

  void Open() {
    if (!readable_.valid() || !interrupt_.valid()) {
      throw SocketError(::WSAGetLastError());
    }
    if (::WSAEventSelect(socket_.get(), readable_.get(), FD_READ) != 0) {
      throw SocketError(::WSAGetLastError());
    }
  }

  size_t Receive(HandOverQueue& queue, int timeout_ms) override {
    const WSAEVENT events[3] = {interrupt_.get(), readable_.get(), hold_.get()};
    for (;;) {
      if (held_) return 0;
      if (!interrupted_ && ::WaitForSingleObject(interrupt_.get(), 0) == WAIT_OBJECT_0) {
        interrupted_ = true;
      }
      if (interrupted_) return Drain(queue);
      if (const size_t taken = TakeWaiting(queue)) return taken;
      const DWORD woken = ::WSAWaitForMultipleEvents(
          3, events, FALSE, timeout_ms < 0 ? WSA_INFINITE : static_cast<DWORD>(timeout_ms), FALSE);
      if (woken == WSA_WAIT_TIMEOUT) return 0;
      if (woken == WSA_WAIT_EVENT_0 + 2) continue;  // a hold: held_ ends the receive
      if (woken == WSA_WAIT_EVENT_0 + 1) {
        WSANETWORKEVENTS happened;
        ::WSAEnumNetworkEvents(socket_.get(), readable_.get(), &happened);  // resets the event
      } else if (woken != WSA_WAIT_EVENT_0) {
        throw SocketError(::WSAGetLastError());
      }
    }
  }

  void Interrupt() override { ::WSASetEvent(interrupt_.get()); }

  // Held is set before the event, so the receive that the event wakes sees it.
  bool Hold() override {
    if (!hold_.valid()) return false;
    held_ = true;
    ::WSASetEvent(hold_.get());
    return true;
  }

  void Resume(size_t buffer_size, size_t batch) override {
    ::WSAResetEvent(hold_.get());
    held_ = false;
    buffer_size_ = buffer_size;
    batch_ = batch;
  }

  int ReceiveBufferBytes() const override {
    int size = 0;
    int length = sizeof size;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size),
                     &length)) {
      return 0;
    }
    return size;
  }

 private:
  // After Interrupt(): takes what the socket holds, a batch per call, then 0. New datagrams are
  // refused only once it was found empty: connected to 127.0.0.1 at its own port, the socket takes
  // datagrams from that address alone, which no other socket can send from while this one holds
  // the port. Whether Windows keeps the datagrams of other senders already queued at the connect
  // is not documented, so the connect comes after a first drain and risks only what arrived in
  // between; a second drain takes that. Under a flood that never leaves it empty, it connects
  // after a bounded number of batches; should the connect fail, the drain ends there.
  size_t Drain(HandOverQueue& queue) {
    while (!drained_) {
      const size_t taken = TakeWaiting(queue);
      if (sealed_) {
        if (taken == 0) drained_ = true;
      } else if (taken < batch_ || --drains_left_ == 0) {
        if (!Seal()) drained_ = true;
      }
      if (taken > 0) return taken;
    }
    return 0;
  }

  // A dual-stack socket is connected to the IPv4-mapped form of 127.0.0.1, which refuses IPv6
  // senders as well and needs no IPv6 loopback on the machine.
  bool Seal() {
    SocketAddress self{};
    int length = sizeof self;
    if (::getsockname(socket_.get(), &self.any, &length) != 0) return false;
    if (self.any.sa_family == AF_INET6) {
      const IpAddress loopback = MappedIPv4(INADDR_LOOPBACK);
      std::memcpy(&self.v6.sin6_addr, loopback.data(), loopback.size());
    } else {
      self.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    sealed_ = ::connect(socket_.get(), &self.any, length) == 0;
    return sealed_;
  }

  // Takes the datagrams waiting now, up to the batch; returns how many it took. recvfrom fails a
  // datagram longer than the buffer with WSAEMSGSIZE and has already discarded it; WSAECONNRESET
  // reports an ICMP "port unreachable" for something this socket never sent. Both leave no trace.
  // Where the queue has no room for a whole buffer, the thread waits for the main thread to make
  // room, and the datagrams wait in the socket meanwhile.
  size_t TakeWaiting(HandOverQueue& queue) {
    HandOverQueue::Filler filler = queue.Fill();
    size_t taken = 0;
    while (taken < batch_) {
      char* buffer = filler.Room(buffer_size_);
      if (buffer == nullptr) return taken;  // the queue takes nothing more
      SocketAddress from{};
      int from_size = sizeof from;
      const int n = ::recvfrom(socket_.get(), buffer, static_cast<int>(buffer_size_), 0, &from.any,
                               &from_size);
      if (n == SOCKET_ERROR) {
        const int error = ::WSAGetLastError();
        if (error == WSAEMSGSIZE) {
          ++taken;
          continue;
        }
        if (error == WSAECONNRESET) continue;
        return taken;  // WSAEWOULDBLOCK: nothing more waits; other failures go unreported too
      }
      ++taken;
      filler.Commit(static_cast<size_t>(n), AddressOf(from), PortOf(from));
    }
    return taken;
  }

  ScopedSocket socket_;
  size_t buffer_size_;
  size_t batch_;
  // Socket events are ordinary events: CloseHandle releases them as WSACloseEvent does.
  ScopedHandle readable_{::WSACreateEvent()};
  ScopedHandle interrupt_{::WSACreateEvent()};
  ScopedHandle hold_{::WSACreateEvent()};
  std::atomic<bool> held_{false};  // Hold() until Resume()
  // Listener thread only:
  bool interrupted_ = false;
  bool sealed_ = false;    // the socket refuses new datagrams
  bool drained_ = false;   // everything that had arrived before the seal is taken
  int drains_left_ = 256;  // batches taken after an interrupt before the seal at the latest
};

}  // namespace

std::unique_ptr<UdpSocket> UdpSocket::Bind(int port, size_t buffer_size, size_t batch,
                                           int receive_buffer_bytes, bool ipv6) {
  StartWinsock();
  ScopedSocket s(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (s.get() == INVALID_SOCKET) throw SocketError(::WSAGetLastError());
  if (ipv6 && !MakeDualStack(s.get())) throw SocketError(::WSAGetLastError());
  // No other socket may share the port, not even one that asks to reuse the address.
  BOOL exclusive = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  // An ICMP "port unreachable" would otherwise fail the next recvfrom with WSAECONNRESET.
  BOOL report_reset = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s.get(), SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &returned,
             nullptr, nullptr);
  SocketAddress address;
  const int length = AnyAddress(ipv6, port, address);
  if (port < 0 || port > 65535 || ::bind(s.get(), &address.any, length) != 0) {
    throw Error("Could not bind socket. Address and port are already in use.");
  }
  // Bursts and moments without CPU wait in the socket's buffer; the system's default holds only a
  // few hundred datagrams. A refusal keeps the default: it works, it only loses sooner.
  int buffer = receive_buffer_bytes;
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer),
               sizeof buffer);
  auto socket = std::make_unique<WinUdpSocket>(s.release(), buffer_size, batch);
  socket->Open();
  return socket;
}

}  // namespace taldrum
