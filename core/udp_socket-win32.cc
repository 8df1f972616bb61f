// clang-format off
#include <winsock2.h>  // before windows.h
// clang-format on

#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/scoped_handle-win32.h"
#include "core/udp_socket.h"

namespace taldrum {

namespace {

// Winsock is started once per process and stays up until the process ends.
void StartWinsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw SocketError(started);
}

class ScopedSocket {
 public:
  explicit ScopedSocket(SOCKET s) : s_(s) {}
  ~ScopedSocket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;
  SOCKET get() const { return s_; }
  SOCKET release() {
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    return s;
  }

 private:
  SOCKET s_;
};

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

  size_t Receive(HandOverQueue& queue) override {
    const WSAEVENT events[2] = {interrupt_.get(), readable_.get()};
    for (;;) {
      if (!interrupted_ && ::WaitForSingleObject(interrupt_.get(), 0) == WAIT_OBJECT_0) {
        interrupted_ = true;
      }
      if (interrupted_) {
        // What the system already holds was sent before the stop: take it, within bounds, so
        // that a stop loses nothing that had arrived.
        if (drains_left_ == 0) return 0;
        --drains_left_;
        const size_t taken = TakeWaiting(queue);
        if (taken < batch_) drains_left_ = 0;
        if (taken > 0) return taken;
        continue;
      }
      if (const size_t taken = TakeWaiting(queue)) return taken;
      const DWORD woken = ::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
      if (woken == WSA_WAIT_EVENT_0 + 1) {
        WSANETWORKEVENTS happened;
        ::WSAEnumNetworkEvents(socket_.get(), readable_.get(), &happened);  // resets the event
      } else if (woken != WSA_WAIT_EVENT_0) {
        return 0;  // the wait itself broke: stop rather than spin
      }
    }
  }

  void Interrupt() override { ::WSASetEvent(interrupt_.get()); }

  int ReceiveBufferBytes() const override {
    int size = 0;
    int length = sizeof size;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length)) {
      return 0;
    }
    return size;
  }

 private:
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
      sockaddr_in from{};
      int from_size = sizeof from;
      const int n = ::recvfrom(socket_.get(), buffer, static_cast<int>(buffer_size_), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_size);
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
      filler.Commit(static_cast<size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    }
    return taken;
  }

  ScopedSocket socket_;
  size_t buffer_size_;
  size_t batch_;
  // Socket events are ordinary events: CloseHandle releases them as WSACloseEvent does.
  ScopedHandle readable_{::WSACreateEvent()};
  ScopedHandle interrupt_{::WSACreateEvent()};
  bool interrupted_ = false;  // listener thread only
  int drains_left_ = 256;     // batches still taken after an interrupt
};

}  // namespace

std::unique_ptr<UdpSocket> UdpSocket::Bind(int port, size_t buffer_size, size_t batch) {
  StartWinsock();
  ScopedSocket s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (s.get() == INVALID_SOCKET) throw SocketError(::WSAGetLastError());
  // No other socket may share the port, not even one that asks to reuse the address.
  BOOL exclusive = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  // An ICMP "port unreachable" would otherwise fail the next recvfrom with WSAECONNRESET.
  BOOL report_reset = FALSE;
  DWORD returned = 0;
  ::WSAIoctl(s.get(), SIO_UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &returned,
             nullptr, nullptr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<u_short>(port));
  if (port < 0 || port > 65535 ||
      ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw Error("Could not bind socket. Address and port are already in use.");
  }
  // Bursts and moments without CPU wait in the socket's buffer; the system's default holds only a
  // few hundred datagrams. A refusal keeps the default: it works, it only loses sooner.
  int buffer = kReceiveBufferBytes;
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer),
               sizeof buffer);
  auto socket = std::make_unique<WinUdpSocket>(s.release(), buffer_size, batch);
  socket->Open();
  return socket;
}

}  // namespace taldrum
