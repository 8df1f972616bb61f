// What the Windows TLS back ends share (tls_session-win32.cc: the receiver's port;
// forward_tls-win32.cc: forwarding): Schannel's credentials, the names of its status codes,
// certificates from the system's store by thumbprint and from PEM files, and the checks of a
// peer's certificate. Windows only.
#ifndef TALDRUM_CORE_SCHANNEL_WIN32_H_
#define TALDRUM_CORE_SCHANNEL_WIN32_H_

// clang-format off
#include <winsock2.h>  // before windows.h, for the files that use sockets too
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#define SECURITY_WIN32
#include <security.h>
// clang-format on

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tls_session.h"

namespace taldrum {

/// The status's name ("SEC_E_UNSUPPORTED_FUNCTION"); "0x%08X" for one without a name here.
std::string SecStatusName(SECURITY_STATUS status);

/// Appends what a handshake step gave back to send (its answer, an alert) to `out`, and frees it.
void TakeTokens(std::span<SecBuffer> buffers, std::string& out);
/// Leaves in `in` what a handshake step did not take: the end its SECBUFFER_EXTRA counts (the
/// next record, or the first data), or nothing.
void KeepExtra(const SecBuffer& extra, std::string& in);
/// Decrypts the records at the front of `in`: appends their plaintext to `plain` and leaves in
/// `in` what follows them. `in` stays as it was unless the status is SEC_E_OK or
/// SEC_I_RENEGOTIATE (a handshake message came, for the handshake to take next).
SECURITY_STATUS DecryptRecords(CtxtHandle* context, std::string& in, std::string& plain);

struct CertFree {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
/// A certificate context, freed when it goes.
using ScopedCert = std::unique_ptr<const CERT_CONTEXT, CertFree>;

/// A certificate store, closed when it goes.
class ScopedCertStore {
 public:
  explicit ScopedCertStore(HCERTSTORE store = nullptr) : store_(store) {}
  ~ScopedCertStore() {
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  ScopedCertStore(ScopedCertStore&& other) noexcept : store_(other.store_) {
    other.store_ = nullptr;
  }
  ScopedCertStore& operator=(ScopedCertStore&& other) noexcept {
    std::swap(store_, other.store_);
    return *this;
  }
  ScopedCertStore(const ScopedCertStore&) = delete;
  ScopedCertStore& operator=(const ScopedCertStore&) = delete;
  HCERTSTORE get() const { return store_; }

 private:
  HCERTSTORE store_;
};

/// Schannel credentials, freed when they go.
class ScopedCredentials {
 public:
  ScopedCredentials() { SecInvalidateHandle(&handle_); }
  ~ScopedCredentials() {
    if (SecIsValidHandle(&handle_)) FreeCredentialsHandle(&handle_);
  }
  ScopedCredentials(const ScopedCredentials&) = delete;
  ScopedCredentials& operator=(const ScopedCredentials&) = delete;
  CredHandle* get() { return &handle_; }

 private:
  CredHandle handle_;
};

/// Schannel credentials for TLS 1.2 and 1.3 only: `inbound` for a server, else a client that
/// checks the server's certificate itself. `cert` may be null for a client without a
/// certificate of its own; `roots` (a server's, may be null) names the CAs whose clients it asks
/// for. Returns the status of the last try: SCH_CREDENTIALS first, then, where the system does
/// not know them (Windows before 10 1809, Wine), SCHANNEL_CRED limited to TLS 1.2.
SECURITY_STATUS AcquireTlsCredentials(bool inbound, const CERT_CONTEXT* cert, HCERTSTORE roots,
                                      ScopedCredentials& credentials);

/// A TLS client's state with Schannel, fed by hand with the server's bytes. Used by one thread.
class SchannelClient {
 public:
  /// `credentials` (AcquireTlsCredentials() outbound) outlive it. `server_name`: sent to the
  /// server (SNI); empty for an address.
  SchannelClient(CredHandle* credentials, const std::string& server_name);
  ~SchannelClient();
  SchannelClient(const SchannelClient&) = delete;
  SchannelClient& operator=(const SchannelClient&) = delete;

  /// One round of the handshake: takes what the server sent (nothing at first) and appends what
  /// goes to it to `out`. SEC_I_CONTINUE_NEEDED: the server's next bytes are needed; SEC_E_OK:
  /// done (what came after the handshake is kept for Decrypt()); anything else: failed.
  SECURITY_STATUS Handshake(std::string_view in, std::string& out);
  /// After the handshake: `plain` as TLS records, appended to `out`.
  SECURITY_STATUS Encrypt(std::string_view plain, std::string& out);
  /// After the handshake: takes what the server sent and appends what it decrypts to `plain`,
  /// and what must go back (TLS 1.3's answer to a key update) to `out`; SEC_I_CONTEXT_EXPIRED
  /// once the server closed the session.
  SECURITY_STATUS Decrypt(std::string_view in, std::string& plain, std::string& out);
  /// The server's certificate; null before the handshake gave one.
  ScopedCert ServerCertificate();

 private:
  CredHandle* credentials_;
  std::wstring server_name_;
  CtxtHandle context_;
  std::string in_;  // bytes received and not yet taken by Schannel
  SecPkgContext_StreamSizes sizes_{};
};

/// The 20 bytes of a SHA-1 thumbprint as certmgr and PowerShell show it: 40 hex digits in any
/// case, spaces and colons anywhere; nullopt for anything else.
std::optional<std::array<uint8_t, 20>> ParseThumbprint(std::string_view text);

/// Where FindStoreCertificate() looks, in its order.
inline constexpr const char* kStoreNames = "LocalMachine\\My or CurrentUser\\My";

/// The certificate whose thumbprint `text` gives (the value of `key`), from LocalMachine\My or
/// else CurrentUser\My, with a private key. Throws Error: "<key> "<text>" is no SHA-1 thumbprint
/// (40 hex digits)", "no certificate with thumbprint <HEX> in LocalMachine\My or
/// CurrentUser\My", "certificate <HEX> (CN=...) has no private key".
ScopedCert FindStoreCertificate(std::string_view key, std::string_view text);

/// The certificates of the PEM file `path` in a store in memory. Throws Error("cannot read
/// <named>: <reason>") for a file missing or unreadable, or one without a certificate; `named`
/// says which setting and file: `tls_ca <path>`, `forward_ca "<path>"`.
ScopedCertStore ReadPemCertificates(const std::string& named, const std::string& path);

/// Why `cert` (with the certificates its sender added, in its store) does not chain to one of
/// `anchors`, or, when `anchors` is null, to a root the system trusts; nullopt when it does. In
/// OpenSSL's words, so both builds log alike: "unable to get local issuer certificate",
/// "self-signed certificate", "certificate has expired", ...
std::optional<std::string> ChainFailure(const CERT_CONTEXT* cert, HCERTSTORE anchors);

/// The certificate's SHA-256 fingerprint.
Sha256 CertSha256(const CERT_CONTEXT* cert);
/// The DNS names of its subject alternative names.
std::vector<std::string> CertDnsNames(const CERT_CONTEXT* cert);
/// The IP addresses of its subject alternative names, 4 or 16 bytes each.
std::vector<std::string> CertIpAddresses(const CERT_CONTEXT* cert);
/// Its subject's common name; "" when it has none.
std::string CertCommonName(const CERT_CONTEXT* cert);
/// "CN=<common name>", printable bytes only, since the peer chose it: for error lines.
std::string CertShown(const CERT_CONTEXT* cert);

}  // namespace taldrum

#endif  // TALDRUM_CORE_SCHANNEL_WIN32_H_
