// Syslog over TLS (RFC 5425): the server's certificate with its rules for client certificates,
// and each connection's TLS state, fed with the bytes its socket read and giving back the
// plaintext and the bytes to send (tls_session-openssl.cc: OpenSSL; tls_session-win32.cc: the
// Windows build). No toolkit type shows here, so the listener stays the same on both.
#ifndef TALDRUM_CORE_TLS_SESSION_H_
#define TALDRUM_CORE_TLS_SESSION_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taldrum {

/// What a client must show (tls_verify).
enum class TlsVerify {
  kNone,  // nothing: the connection is encrypted, any client may send
  kCa,    // a certificate signed by tls_ca, or one whose fingerprint [tls_peers] lists
  kName,  // as kCa, and a name [tls_peers] lists, or a fingerprint it lists
};

/// tls_verify's value, case-insensitive; nullopt for any other text.
std::optional<TlsVerify> ParseTlsVerify(std::string_view text);

using Sha256 = std::array<uint8_t, 32>;

/// The entries of [tls_peers]: "SHA256:<64 hex digits>" (colons anywhere, any case) accepts a
/// certificate by its fingerprint; any other entry is a DNS name that a certificate's subject
/// alternative names (or, when it has none, its common name) must match, "*." standing for one
/// label. Immutable once made, so any thread may use it.
class TlsPeers {
 public:
  TlsPeers() = default;
  /// An entry that starts with "SHA256:" but is no fingerprint is kept in `bad`, and skipped.
  explicit TlsPeers(const std::vector<std::string>& entries,
                    std::vector<std::string>* bad = nullptr);

  bool HasFingerprints() const { return !fingerprints_.empty(); }
  bool FingerprintPermitted(const Sha256& fingerprint) const;
  /// True when one of `dns_names` matches a name entry, or, only when there are none,
  /// `common_name` does.
  bool NamePermitted(const std::vector<std::string>& dns_names, std::string_view common_name) const;

  /// The fingerprint in an entry "SHA256:<hex>"; nullopt for anything else.
  static std::optional<Sha256> ParseFingerprint(std::string_view entry);
  /// `name` matched against one entry: equal ignoring case, or "*.rest" with `name` being one
  /// label more than "rest".
  static bool NameMatches(std::string_view name, std::string_view entry);

 private:
  std::vector<Sha256> fingerprints_;
  std::vector<std::string> names_;
};

/// What the receiver's TLS port serves.
struct TlsSettings {
  std::string cert_file;  // PEM: the server's certificate, chain certificates after it
  std::string key_file;   // PEM: its private key, unencrypted, readable by its owner alone
  std::string ca_file;    // PEM bundle that signs client certificates; may be empty
  TlsVerify verify = TlsVerify::kNone;
  TlsPeers peers;
  // Windows, in place of the two files: the SHA-1 thumbprint of a certificate with its private
  // key in the system's store (LocalMachine\My, then CurrentUser\My)
  std::string cert_thumbprint;
};

/// One connection's TLS state. Used by one thread at a time.
class TlsSession {
 public:
  virtual ~TlsSession() = default;
  /// Takes the bytes read from the connection; appends what they decrypt to (nothing until the
  /// handshake is done and the client passed) to `plain`, and the bytes to send the client
  /// (handshake records, alerts) to `reply`. False when the connection must be closed: `failure`
  /// then says why, without any key material.
  virtual bool Receive(std::string_view in, std::string& plain, std::string& reply,
                       std::string& failure) = 0;
  /// The handshake is done and the client passed.
  virtual bool Established() const = 0;
};

/// The server side of TLS: TLS 1.2 and 1.3 only.
class TlsServer {
 public:
  /// Loads the certificate, the key and tls_ca, and checks them: throws Error with the reason
  /// (a file missing or unreadable, a key that does not match the certificate, a key file that
  /// others may read, tls_ca missing where the mode needs it; on Windows: no certificate with
  /// that thumbprint in the store, one without its private key, credentials the system refused).
  static std::unique_ptr<TlsServer> Create(const TlsSettings& settings);
  virtual ~TlsServer() = default;
  /// A fresh connection's state; any thread.
  virtual std::unique_ptr<TlsSession> NewSession() = 0;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_TLS_SESSION_H_
