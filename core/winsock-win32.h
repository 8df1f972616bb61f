// What the Winsock back ends share: starting Winsock, and an owned socket.
#ifndef TALDRUM_CORE_WINSOCK_WIN32_H_
#define TALDRUM_CORE_WINSOCK_WIN32_H_

// clang-format off
#include <winsock2.h>  // before windows.h
// clang-format on

#include <utility>

#include "core/error.h"

namespace taldrum {

/// Starts Winsock once per process; it stays up until the process ends. Throws SocketError.
inline void StartWinsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) throw SocketError(started);
}

/// An owned socket, closed when it goes.
class ScopedSocket {
 public:
  explicit ScopedSocket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ~ScopedSocket() { reset(); }
  ScopedSocket(ScopedSocket&& other) noexcept : s_(other.release()) {}
  ScopedSocket& operator=(ScopedSocket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;

  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }
  /// Closes what it owns and takes `s`.
  void reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = s;
  }

 private:
  SOCKET s_;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_WINSOCK_WIN32_H_
