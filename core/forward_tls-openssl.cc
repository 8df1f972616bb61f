/*
 * Runs a TLS client over a socket that is already connected and non-blocking. StartTls sets up
 * trust, the client certificate and the name check before the handshake, then moves the
 * descriptor, context and session into the socket object it returns. OpenSSL calls that cannot
 * proceed say which direction they need; the handshake and Send then wait in WaitFor and repeat
 * the call, while Check just returns. Failures become an Error whose text comes from errno, the
 * verification result or OpenSSL's error queue.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <string>

#include "core/error.h"
#include "core/forward_tls-posix.h"
#include "core/platform.h"

namespace taldrum {

namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The reason of the last OpenSSL failure, without its numbers: "certificate verify failed".
std::string OpenSslReason(const std::string& fallback) {
  // Takes the queue's first entry and drops the rest, so that leftovers are not blamed on a later
  // call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

bool IsAddress(const std::string& host) {
  unsigned char scratch[16];
  return ::inet_pton(AF_INET, host.c_str(), scratch) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

// Waits for what OpenSSL asked for; false after `timeout`.
bool WaitFor(int fd, int want, std::chrono::milliseconds timeout) {
  pollfd wait{fd, static_cast<short>(want == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
  for (;;) {
    const int ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Error and hang-up events count as ready too, so the repeated OpenSSL call meets the failure
    // and gives its reason.
    return ready > 0;
  }
}

class TlsForwardSocket final : public ForwardSocket {
 public:
  TlsForwardSocket(ScopedFd fd, std::unique_ptr<SSL_CTX, CtxFree> ctx,
                   std::unique_ptr<SSL, SslFree> ssl)
      : fd_(std::move(fd)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  size_t Send(std::string_view data, std::chrono::milliseconds timeout) override {
    for (;;) {
      size_t written = 0;
      if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) == 1) return written;
      const int error = SSL_get_error(ssl_.get(), 0);
      if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        // OpenSSL may still hold a record of this data, so after a 0 the next Send must begin with
        // the same bytes.
        if (!WaitFor(fd_.get(), error, timeout)) return 0;
        continue;
      }
      throw Error(Reason(error));
    }
  }

  // The TCP bytes not yet acknowledged: the TLS records around the messages make them at least
  // as many as the messages' own bytes among them, so this errs toward sending again.
  size_t Unacknowledged() override {
    int queued = 0;
    if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0) return 0;
    return static_cast<size_t>(queued);
  }

  void Check() override {
    char scratch[4096];
    for (;;) {
      size_t got = 0;
      // Reading also lets OpenSSL handle records that carry no data, such as TLS 1.3 session
      // tickets.
      if (SSL_read_ex(ssl_.get(), scratch, sizeof scratch, &got) == 1) continue;
      const int error = SSL_get_error(ssl_.get(), 0);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
      throw Error(Reason(error));
    }
  }

 private:
  std::string Reason(int error) {
    if (error == SSL_ERROR_ZERO_RETURN) return "closed by the server";
    if (error == SSL_ERROR_SYSCALL) {
      // Saved first, as later calls may change errno; 0 here means the stream ended without a TLS
      // closing alert.
      const int code = errno;
      ERR_clear_error();
      return code != 0 ? SystemErrorText(code) : "closed by the server";
    }
    return "TLS: " + OpenSslReason("failed");
  }

  // Members are destroyed in reverse order, so the session goes first and the descriptor last;
  // SSL_set_fd left the descriptor's ownership here.
  ScopedFd fd_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace

std::unique_ptr<ForwardSocket> StartTls(ScopedFd fd, const std::string& host, const ForwardTls& tls,
                                        std::chrono::milliseconds timeout) {
  // SSL_get_error also looks at this thread's error queue, so stale entries would distort the
  // results below.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw Error("TLS: " + OpenSslReason("no context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // With check_name off the chain is still verified; without this mode a client accepts any
  // certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Partial writes let Send return after one record of up to 16384 bytes, so 40000 bytes may take
  // three calls; the moving buffer mode lets a retry pass the same bytes from another address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The paths are named, never the contents: a key stays out of every log.
  if (tls.ca.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) != 1
                     : SSL_CTX_load_verify_locations(ctx.get(), tls.ca.c_str(), nullptr) != 1) {
    throw Error("TLS: cannot read forward_ca \"" + tls.ca + "\": " + OpenSslReason("failed"));
  }
  if (!tls.cert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.cert.c_str()) != 1) {
      throw Error("TLS: cannot read forward_cert \"" + tls.cert + "\": " + OpenSslReason("failed"));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), tls.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      throw Error("TLS: cannot use forward_key \"" + tls.key + "\": " + OpenSslReason("failed"));
    }
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) throw Error("TLS: " + OpenSslReason("failed"));
  // The server name extension carries DNS names only, not IP addresses.
  if (!IsAddress(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (tls.check_name) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = IsAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (set != 1) throw Error("TLS: " + OpenSslReason("cannot check the name"));
  }
  for (;;) {
    if (SSL_connect(ssl.get()) == 1) break;
    const int error = SSL_get_error(ssl.get(), 0);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd.get(), error, timeout)) throw Error("TLS: handshake timed out");
      continue;
    }
    // Asked first, as it names the exact cause ("IP address mismatch"), where the error queue
    // would say just "certificate verify failed".
    const long verified = SSL_get_verify_result(ssl.get());
    if (verified != X509_V_OK) {
      ERR_clear_error();
      throw Error(std::string("TLS: certificate verify failed: ") +
                  X509_verify_cert_error_string(verified));
    }
    if (error == SSL_ERROR_SYSCALL) {
      const int code = errno;
      ERR_clear_error();
      throw Error("TLS: " +
                  (code != 0 ? SystemErrorText(code) : std::string("closed by the server")));
    }
    throw Error("TLS: " + OpenSslReason("handshake failed"));
  }
  return std::make_unique<TlsForwardSocket>(std::move(fd), std::move(ctx), std::move(ssl));
}

}  // namespace taldrum
