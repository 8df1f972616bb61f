#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/error.h"
#include "core/tls_session.h"

namespace taldrum {

namespace {

// Plaintext taken from the session per SSL_read; a TLS record holds at most 16 KiB.
constexpr int kPlainChunk = 16 << 10;

// The reason of the newest error on this thread's OpenSSL queue, which is then emptied so the
// next operation starts clean.
std::string OpenSslReason() {
  // The oldest error is the cause ("no start line"); later ones are where it surfaced.
  const unsigned long oldest = ERR_get_error();
  ERR_clear_error();
  const char* reason = oldest != 0 ? ERR_reason_error_string(oldest) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

// Why `path` cannot be read: the system's word when the file itself is the trouble, else
// OpenSSL's.
std::string ReadFailure(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    const int error = errno;
    ERR_clear_error();
    return std::generic_category().message(error);
  }
  std::fclose(file);
  return OpenSslReason();
}

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> names;
  auto* general =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (general == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type != GEN_DNS) continue;
    const ASN1_STRING* text = name->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<size_t>(ASN1_STRING_length(text)));
  }
  GENERAL_NAMES_free(general);
  return names;
}

// A certificate's name in an error line: its common name, printable bytes only, since the peer
// chose it.
std::string Shown(X509* cert) {
  std::string shown = "CN=";
  for (char c : CommonName(cert)) shown += c >= 0x20 && c < 0x7f ? c : '?';
  return shown;
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class OpenSslSession final : public TlsSession {
 public:
  OpenSslSession(SSL_CTX* ctx, const TlsSettings& settings)
      : ssl_(SSL_new(ctx)), settings_(settings) {
    if (!ssl_) return;
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
      BIO_free(in_);
      BIO_free(out_);
      in_ = out_ = nullptr;
      ssl_.reset();
      return;
    }
    // A memory BIO that runs dry asks for more instead of ending the stream.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_.get(), in_, out_);  // the session owns them now
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_accept_state(ssl_.get());
  }

  bool Receive(std::string_view in, std::string& plain, std::string& reply,
               std::string& failure) override {
    if (!ssl_) {
      failure = "no memory for a TLS session";
      return false;
    }
    ERR_clear_error();
    if (!in.empty() && BIO_write(in_, in.data(), static_cast<int>(in.size())) <= 0) {
      failure = "no memory for the connection's bytes";
      return false;
    }
    bool usable = true;
    if (!established_) {
      const int done = SSL_do_handshake(ssl_.get());
      if (done == 1) {
        usable = Permitted(failure);
        established_ = usable;
      } else if (!Pending(done)) {
        failure = "TLS handshake failed: " + OpenSslReason();
        usable = false;
      }
    }
    if (usable && established_) usable = ReadPlain(plain, failure);
    TakeReply(reply);
    return usable;
  }

  bool Established() const override { return established_; }

  /// Called by OpenSSL for each check of the client's chain: the first failure is kept for the
  /// error line, and the handshake goes on, so that Permitted() decides with the fingerprints.
  static int Verify(int ok, X509_STORE_CTX* store) {
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<OpenSslSession*>(SSL_get_app_data(ssl));
    if (!ok && self->first_error_ == X509_V_OK) {
      self->first_error_ = X509_STORE_CTX_get_error(store);
    }
    return 1;
  }

 private:
  bool Pending(int result) {
    const int error = SSL_get_error(ssl_.get(), result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }

  // The client's certificate against tls_verify and [tls_peers]. A listed fingerprint accepts a
  // certificate in either checking mode, however it was signed (a self-signed device).
  bool Permitted(std::string& failure) {
    if (settings_.verify == TlsVerify::kNone) return true;
    X509* cert = SSL_get0_peer_certificate(ssl_.get());
    if (cert == nullptr) {
      failure = "no client certificate";
      return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length) == 1 && length == 32) {
      Sha256 fingerprint;
      std::copy(digest, digest + 32, fingerprint.begin());
      if (settings_.peers.FingerprintPermitted(fingerprint)) return true;
    }
    const long verified =
        first_error_ != X509_V_OK ? first_error_ : SSL_get_verify_result(ssl_.get());
    if (settings_.ca_file.empty()) {
      failure = "certificate not permitted: its fingerprint is not listed (" + Shown(cert) + ")";
      return false;
    }
    if (verified != X509_V_OK) {
      failure = std::string("certificate refused: ") + X509_verify_cert_error_string(verified) +
                " (" + Shown(cert) + ")";
      return false;
    }
    if (settings_.verify == TlsVerify::kName &&
        !settings_.peers.NamePermitted(DnsNames(cert), CommonName(cert))) {
      failure = "certificate not permitted (" + Shown(cert) + ")";
      return false;
    }
    return true;
  }

  bool ReadPlain(std::string& plain, std::string& failure) {
    for (;;) {
      const size_t before = plain.size();
      plain.resize(before + kPlainChunk);
      size_t got = 0;
      const int result = SSL_read_ex(ssl_.get(), plain.data() + before, kPlainChunk, &got);
      plain.resize(before + (result == 1 ? got : 0));
      if (result == 1) continue;
      const int error = SSL_get_error(ssl_.get(), result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
      // The client said it is done (close_notify); the connection's end follows.
      if (error == SSL_ERROR_ZERO_RETURN) return true;
      failure = "TLS error: " + OpenSslReason();
      return false;
    }
  }

  void TakeReply(std::string& reply) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out_, &data);
    if (size > 0) reply.append(data, static_cast<size_t>(size));
    (void)BIO_reset(out_);
  }

  std::unique_ptr<SSL, SslFree> ssl_;
  const TlsSettings& settings_;  // the server's, which outlives its sessions
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool established_ = false;
  long first_error_ = X509_V_OK;
};

class OpenSslServer final : public TlsServer {
 public:
  OpenSslServer(std::unique_ptr<SSL_CTX, SslCtxFree> ctx, TlsSettings settings)
      : ctx_(std::move(ctx)), settings_(std::move(settings)) {}

  std::unique_ptr<TlsSession> NewSession() override {
    return std::make_unique<OpenSslSession>(ctx_.get(), settings_);
  }

 private:
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  const TlsSettings settings_;
};

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::unique_ptr<TlsServer> TlsServer::Create(const TlsSettings& settings) {
  if (settings.cert_file.empty()) throw Error("tls_cert is not set");
  if (settings.key_file.empty()) throw Error("tls_key is not set");
  if (settings.verify != TlsVerify::kNone && settings.ca_file.empty() &&
      !settings.peers.HasFingerprints()) {
    throw Error(std::string("tls_verify=") + (settings.verify == TlsVerify::kCa ? "ca" : "name") +
                " needs tls_ca (or SHA256 entries in [tls_peers])");
  }
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw Error("cannot make a TLS context: " + OpenSslReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Every connection shows its certificate afresh: no resumption that would skip the checks.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), settings.cert_file.c_str()) != 1) {
    throw Error("cannot read certificate " + settings.cert_file + ": " +
                ReadFailure(settings.cert_file));
  }
  // A private key that others may read is no longer private: refused as ssh refuses one.
  struct stat key_stat {};
  if (::stat(settings.key_file.c_str(), &key_stat) == 0 && (key_stat.st_mode & 077) != 0) {
    throw Error("key file " + settings.key_file + " may be read by group or others (mode " +
                ModeText(key_stat.st_mode) + "); allow its owner alone (chmod 600)");
  }
  EVP_PKEY* key = nullptr;
  if (BIO* file = BIO_new_file(settings.key_file.c_str(), "r")) {
    // No passphrase prompt: the service has no one to ask, and none is kept in the settings.
    key = PEM_read_bio_PrivateKey(
        file, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    BIO_free(file);
  }
  if (key == nullptr) {
    throw Error("cannot read key " + settings.key_file + ": " + ReadFailure(settings.key_file));
  }
  const int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    throw Error("key " + settings.key_file + " does not match certificate " + settings.cert_file);
  }
  if (settings.verify != TlsVerify::kNone) {
    if (!settings.ca_file.empty()) {
      if (SSL_CTX_load_verify_locations(ctx.get(), settings.ca_file.c_str(), nullptr) != 1) {
        throw Error("cannot read tls_ca " + settings.ca_file + ": " +
                    ReadFailure(settings.ca_file));
      }
      if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.ca_file.c_str())) {
        SSL_CTX_set_client_CA_list(ctx.get(), names);
      }
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, &OpenSslSession::Verify);
  }
  ERR_clear_error();
  return std::make_unique<OpenSslServer>(std::move(ctx), settings);
}

}  // namespace taldrum
