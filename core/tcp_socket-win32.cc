#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "core/error.h"
#include "core/tcp_socket.h"
#include "core/winsock-win32.h"  // before windows.h

namespace taldrum {

namespace {

TcpPeer PeerOf(const SocketAddress& address) { return {AddressOf(address), PortOf(address)}; }

void MakeNonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

// Closing with a zero linger sends a reset: the peer learns at once that it was refused.
void CloseWithReset(SOCKET s) {
  const linger reset{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
  ::closesocket(s);
}

// WSAPoll waits on sockets only, and WSAWaitForMultipleEvents on 64 events at most, so Wake()
// sends a datagram to a socket of the listener's own on 127.0.0.1, which WSAPoll watches with the
// connections. Each Wait() lists the listening socket, the wake socket and every connection.
class WinTcpSocket final : public TcpSocket {
 public:
  WinTcpSocket(ScopedSocket listen_socket, ScopedSocket wake_socket, sockaddr_in wake_address,
               size_t slot_count)
      : listen_(std::move(listen_socket)),
        wake_(std::move(wake_socket)),
        wake_address_(wake_address),
        sockets_(slot_count) {}

  void Wait(Ready& ready, std::chrono::milliseconds timeout) override {
    ready.accept = false;
    ready.readable.clear();
    polls_.clear();
    poll_slots_.clear();
    polls_.push_back({wake_.get(), POLLRDNORM, 0});
    const bool listening = listen_.get() != INVALID_SOCKET;
    if (listening) polls_.push_back({listen_.get(), POLLRDNORM, 0});
    const size_t first_connection = polls_.size();
    for (size_t slot = 0; slot < sockets_.size(); ++slot) {
      if (sockets_[slot].get() == INVALID_SOCKET) continue;
      polls_.push_back({sockets_[slot].get(), POLLRDNORM, 0});
      poll_slots_.push_back(slot);
    }
    if (::WSAPoll(polls_.data(), static_cast<ULONG>(polls_.size()),
                  static_cast<INT>(timeout.count())) == SOCKET_ERROR) {
      ::Sleep(10);  // the wait itself broke: at least do not spin
      return;
    }
    if (polls_[0].revents != 0) ClearWake();
    if (listening && polls_[1].revents != 0) ready.accept = true;
    for (size_t i = first_connection; i < polls_.size(); ++i) {
      // Bytes, the end of the stream and a failure all show when the connection is read.
      if (polls_[i].revents != 0) ready.readable.push_back(poll_slots_[i - first_connection]);
    }
  }

  void Sleep(std::chrono::milliseconds timeout) override {
    WSAPOLLFD wake{wake_.get(), POLLRDNORM, 0};
    if (::WSAPoll(&wake, 1, static_cast<INT>(timeout.count())) > 0) ClearWake();
  }

  Accepted Accept(size_t slot, TcpPeer& peer) override {
    SOCKET s = TakeConnection(peer);
    if (s == INVALID_SOCKET) return Accepted::kNone;
    MakeNonBlocking(s);
    sockets_[slot].reset(s);
    return Accepted::kOpened;
  }

  bool Refuse(TcpPeer& peer) override {
    SOCKET s = TakeConnection(peer);
    if (s == INVALID_SOCKET) return false;
    CloseWithReset(s);
    return true;
  }

  void StopListening() override { listen_.reset(); }

  ptrdiff_t Read(size_t slot, char* buffer, size_t size) override {
    const int n =
        ::recv(sockets_[slot].get(), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
    if (n >= 0) return n;
    if (::WSAGetLastError() == WSAEWOULDBLOCK) return kNothingYet;
    return 0;  // reset, or failed: the connection has ended either way
  }

  ptrdiff_t Write(size_t slot, const char* data, size_t size) override {
    const int n =
        ::send(sockets_[slot].get(), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
    if (n >= 0) return n;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  }

  size_t Waiting(size_t slot) override {
    u_long bytes = 0;
    if (::ioctlsocket(sockets_[slot].get(), FIONREAD, &bytes) != 0) return 0;
    return bytes;
  }

  void Close(size_t slot) override { sockets_[slot].reset(); }

  void Wake() override {
    const char byte = 1;
    ::sendto(wake_.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&wake_address_),
             sizeof wake_address_);
  }

 private:
  // One waiting connection; INVALID_SOCKET when none waits. A connection that the system cannot
  // take for want of resources stays waiting, so the thread pauses rather than spin on it.
  SOCKET TakeConnection(TcpPeer& peer) {
    for (;;) {
      SocketAddress address{};
      int length = sizeof address;
      const SOCKET s = ::accept(listen_.get(), &address.any, &length);
      if (s != INVALID_SOCKET) {
        peer = PeerOf(address);
        return s;
      }
      const int error = ::WSAGetLastError();
      if (error == WSAECONNRESET) continue;  // gone before it was taken
      if (error == WSAEMFILE || error == WSAENOBUFS) ::Sleep(10);
      return INVALID_SOCKET;
    }
  }

  void ClearWake() {
    char bytes[64];
    while (::recv(wake_.get(), bytes, sizeof bytes, 0) > 0) {
    }
  }

  ScopedSocket listen_;
  ScopedSocket wake_;
  sockaddr_in wake_address_;
  std::vector<ScopedSocket> sockets_;  // by slot
  std::vector<WSAPOLLFD> polls_;       // Wait()'s list, kept for its storage
  std::vector<size_t> poll_slots_;     // the slot of each connection in polls_
};

// A datagram socket on 127.0.0.1 that only this process sends to.
ScopedSocket MakeWakeSocket(sockaddr_in& address) {
  ScopedSocket s(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (s.get() == INVALID_SOCKET) throw SocketError(::WSAGetLastError());
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw SocketError(::WSAGetLastError());
  }
  MakeNonBlocking(s.get());
  return s;
}

}  // namespace

std::unique_ptr<TcpSocket> TcpSocket::Listen(int port, size_t slot_count, bool ipv6) {
  StartWinsock();
  ScopedSocket s(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (s.get() == INVALID_SOCKET) throw SocketError(::WSAGetLastError());
  if (ipv6 && !MakeDualStack(s.get())) throw SocketError(::WSAGetLastError());
  // No other socket may share the port, not even one that asks to reuse the address.
  BOOL exclusive = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  SocketAddress address;
  const int length = AnyAddress(ipv6, port, address);
  if (port < 0 || port > 65535 || ::bind(s.get(), &address.any, length) != 0 ||
      ::listen(s.get(), SOMAXCONN) != 0) {
    throw Error("Could not bind socket. Address and port are already in use.");
  }
  MakeNonBlocking(s.get());
  sockaddr_in wake_address;
  ScopedSocket wake = MakeWakeSocket(wake_address);
  return std::make_unique<WinTcpSocket>(std::move(s), std::move(wake), wake_address, slot_count);
}

}  // namespace taldrum
