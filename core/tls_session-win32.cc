// The Windows build's TLS port, with Schannel: the certificate and its private key come from the
// system's store by thumbprint, so no key file and no password sit beside the program.
#include "core/error.h"
#include "core/schannel-win32.h"
#include "core/tls_session.h"

namespace taldrum {

namespace {

class SchannelSession final : public TlsSession {
 public:
  SchannelSession(CredHandle* credentials, const TlsSettings& settings, HCERTSTORE anchors)
      : credentials_(credentials), settings_(settings), anchors_(anchors) {
    SecInvalidateHandle(&context_);
  }
  ~SchannelSession() override {
    if (SecIsValidHandle(&context_)) DeleteSecurityContext(&context_);
  }
  SchannelSession(const SchannelSession&) = delete;
  SchannelSession& operator=(const SchannelSession&) = delete;

  bool Receive(std::string_view in, std::string& plain, std::string& reply,
               std::string& failure) override {
    if (closed_) return true;  // the client said it is done; its end follows
    in_.append(in);
    if (handshaking_) {
      if (!Handshake(reply, failure)) return false;
      if (handshaking_) return true;
    }
    return ReadPlain(plain, reply, failure);
  }

  bool Established() const override { return established_; }

 private:
  // Feeds what arrived to the handshake; handshaking_ ends when it is done and the client passed.
  bool Handshake(std::string& reply, std::string& failure) {
    ULONG wanted = ASC_REQ_STREAM | ASC_REQ_CONFIDENTIALITY | ASC_REQ_REPLAY_DETECT |
                   ASC_REQ_SEQUENCE_DETECT | ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_EXTENDED_ERROR;
    if (settings_.verify != TlsVerify::kNone) wanted |= ASC_REQ_MUTUAL_AUTH;
    while (!in_.empty()) {
      SecBuffer in_buffers[2] = {
          {static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
      SecBuffer out_buffers[2] = {
          {0, SECBUFFER_TOKEN, nullptr},
          {0, SECBUFFER_ALERT, nullptr},
      };
      SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out_buffers};
      ULONG attributes = 0;
      TimeStamp expiry{};
      const bool first = !SecIsValidHandle(&context_);
      const SECURITY_STATUS status =
          AcceptSecurityContext(credentials_, first ? nullptr : &context_, &in_desc, wanted, 0,
                                &context_, &out_desc, &attributes, &expiry);
      // The answer goes out even when the handshake failed: an alert tells the client why.
      TakeTokens(out_buffers, reply);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return true;  // the rest of a record is on its way
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        failure = "TLS handshake failed: " + SecStatusName(status);
        return false;
      }
      KeepExtra(in_buffers[1], in_);
      if (status == SEC_E_OK) {
        if (!Permitted(failure)) return false;
        handshaking_ = false;
        established_ = true;
        return true;
      }
    }
    return true;
  }

  // The client's certificate against tls_verify and [tls_peers], in the same words as the Linux
  // build. A listed fingerprint accepts a certificate in either checking mode, however it was
  // signed (a self-signed device).
  bool Permitted(std::string& failure) {
    if (settings_.verify == TlsVerify::kNone) return true;
    const CERT_CONTEXT* remote = nullptr;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
        remote == nullptr) {
      failure = "no client certificate";
      return false;
    }
    const ScopedCert cert(remote);
    if (settings_.peers.FingerprintPermitted(CertSha256(cert.get()))) return true;
    if (anchors_ == nullptr) {
      failure = "certificate not permitted: its fingerprint is not listed (" +
                CertShown(cert.get()) + ")";
      return false;
    }
    if (const std::optional<std::string> why = ChainFailure(cert.get(), anchors_)) {
      failure = "certificate refused: " + *why + " (" + CertShown(cert.get()) + ")";
      return false;
    }
    if (settings_.verify == TlsVerify::kName &&
        !settings_.peers.NamePermitted(CertDnsNames(cert.get()), CertCommonName(cert.get()))) {
      failure = "certificate not permitted (" + CertShown(cert.get()) + ")";
      return false;
    }
    return true;
  }

  bool ReadPlain(std::string& plain, std::string& reply, std::string& failure) {
    while (!in_.empty() && !closed_) {
      const SECURITY_STATUS status = DecryptRecords(&context_, in_, plain);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return true;
      if (status == SEC_I_CONTEXT_EXPIRED) {  // close_notify
        closed_ = true;
        in_.clear();
        return true;
      }
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
        failure = "TLS error: " + SecStatusName(status);
        return false;
      }
      if (status == SEC_I_RENEGOTIATE) {
        // A message after the handshake (TLS 1.3's key update, or a new handshake): it goes
        // through the context again, and a certificate the client shows anew is checked anew.
        handshaking_ = true;
        if (!Handshake(reply, failure)) return false;
        if (handshaking_) return true;
      }
    }
    return true;
  }

  CredHandle* credentials_;      // the server's, which outlive its sessions
  const TlsSettings& settings_;  // the server's
  HCERTSTORE anchors_;           // tls_ca's certificates; null without
  CtxtHandle context_;
  std::string in_;  // bytes received and not yet taken by Schannel
  bool handshaking_ = true;
  bool established_ = false;
  bool closed_ = false;
};

class SchannelServer final : public TlsServer {
 public:
  SchannelServer(TlsSettings settings, ScopedCert cert, ScopedCertStore anchors)
      : settings_(std::move(settings)), cert_(std::move(cert)), anchors_(std::move(anchors)) {}

  std::unique_ptr<TlsSession> NewSession() override {
    return std::make_unique<SchannelSession>(credentials_.get(), settings_, anchors_.get());
  }

  const TlsSettings settings_;
  const ScopedCert cert_;
  const ScopedCertStore anchors_;
  ScopedCredentials credentials_;
};

}  // namespace

std::unique_ptr<TlsServer> TlsServer::Create(const TlsSettings& settings) {
  if (settings.cert_thumbprint.empty()) {
    throw Error(
        "tls_cert_thumbprint is not set (the Windows build takes its certificate from the "
        "certificate store; tls_cert and tls_key are not used)");
  }
  if (settings.verify != TlsVerify::kNone && settings.ca_file.empty() &&
      !settings.peers.HasFingerprints()) {
    throw Error(std::string("tls_verify=") + (settings.verify == TlsVerify::kCa ? "ca" : "name") +
                " needs tls_ca (or SHA256 entries in [tls_peers])");
  }
  ScopedCert cert = FindStoreCertificate("tls_cert_thumbprint", settings.cert_thumbprint);
  ScopedCertStore anchors;
  if (settings.verify != TlsVerify::kNone && !settings.ca_file.empty()) {
    anchors = ReadPemCertificates("tls_ca " + settings.ca_file, settings.ca_file);
  }
  const CERT_CONTEXT* raw_cert = cert.get();
  auto server = std::make_unique<SchannelServer>(settings, std::move(cert), std::move(anchors));
  const SECURITY_STATUS status =
      AcquireTlsCredentials(true, raw_cert, server->anchors_.get(), server->credentials_);
  if (status != SEC_E_OK) {
    throw Error("the system refused certificate " + CertShown(raw_cert) +
                " for TLS: " + SecStatusName(status));
  }
  return server;
}

}  // namespace taldrum
