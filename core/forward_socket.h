// The forwarding's connection to the central server, one back end per platform
// (forward_socket-posix.cc, forward_socket-win32.cc). Used by the forwarding thread alone.
#ifndef TALDRUM_CORE_FORWARD_SOCKET_H_
#define TALDRUM_CORE_FORWARD_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace taldrum {

enum class ForwardTransport { kUdp, kTcp, kTls };

/// What a TLS connection checks and shows. Paths of PEM files; none of them is ever logged.
struct ForwardTls {
  std::string ca;          // the certificates the server's must chain to; empty: the system's
  std::string cert;        // the client's own certificate, for a server that asks; empty: none
  std::string key;         // its private key
  bool check_name = true;  // the server's certificate must name the host connected to
  // Windows, in place of cert and key: the SHA-1 thumbprint of a certificate with its private
  // key in the system's store (LocalMachine\My, then CurrentUser\My); empty: none
  std::string cert_thumbprint;
};

/// An open connection to the server (a connected datagram socket for UDP).
class ForwardSocket {
 public:
  /// Resolves `host` (an IPv4 or IPv6 address or a name) anew and connects to the first address
  /// that answers within `timeout`; `address` becomes the address taken ("10.0.0.5:514",
  /// "[::1]:514"). For TLS, then completes the handshake and checks the server as `tls` says.
  /// Throws Error with the reason ("Connection refused", the resolver's text, "TLS: certificate
  /// verify failed: ...").
  static std::unique_ptr<ForwardSocket> Connect(ForwardTransport transport, const std::string& host,
                                                uint16_t port, std::chrono::milliseconds timeout,
                                                const ForwardTls& tls, std::string& address);

  ForwardSocket() = default;
  ForwardSocket(const ForwardSocket&) = delete;
  ForwardSocket& operator=(const ForwardSocket&) = delete;
  virtual ~ForwardSocket() = default;

  /// Stream: writes what of `data` the system takes within `timeout`, the count (0 when it took
  /// nothing). Datagram: sends `data` as one datagram, its size. Throws Error with the reason
  /// when the connection broke.
  virtual size_t Send(std::string_view data, std::chrono::milliseconds timeout) = 0;
  /// Stream: of the bytes written, those the server's system has not acknowledged yet (all of
  /// the last send buffer's worth where the system cannot tell). Datagram: 0.
  virtual size_t Unacknowledged() = 0;
  /// Throws Error with the reason when the server has closed or reset the connection; whatever
  /// it sent is read and dropped.
  virtual void Check() = 0;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_FORWARD_SOCKET_H_
