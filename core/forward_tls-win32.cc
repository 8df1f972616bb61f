// clang-format off
#include "core/winsock-win32.h"  // before windows.h
// clang-format on
#include "core/forward_tls-win32.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/platform.h"
#include "core/schannel-win32.h"
#include "core/tls_session.h"

namespace taldrum {

namespace {

using Clock = std::chrono::steady_clock;

// As for plain TCP: Winsock cannot say how much the server has acknowledged, so this much of the
// last bytes taken counts as not yet acknowledged and goes again when a connection breaks.
constexpr size_t kAssumedInFlight = 1 << 20;
// Plaintext taken per Send(): a few records' worth.
constexpr size_t kSendChunk = 64 << 10;

// The host as an address's bytes (4 or 16); empty for a name.
std::string AddressBytes(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  }
  return "";
}

// Waits until the socket can be read (`write` false) or written; false after `timeout`.
bool WaitFor(SOCKET s, bool write, std::chrono::milliseconds timeout) {
  WSAPOLLFD poll{s, static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  const int ready = ::WSAPoll(&poll, 1, static_cast<INT>(std::max<long long>(timeout.count(), 0)));
  if (ready == SOCKET_ERROR) throw Error(SystemErrorText(::WSAGetLastError()));
  return ready > 0;
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

// Writes what the socket takes of `bytes` until `deadline`, erasing what went; false when some
// remain at the deadline. Throws Error when the connection broke.
bool Flush(SOCKET s, std::string& bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const int size = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 30));
    const int sent = ::send(s, bytes.data(), size, 0);
    if (sent != SOCKET_ERROR) {
      bytes.erase(0, static_cast<size_t>(sent));
      continue;
    }
    const int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) throw Error(SystemErrorText(code));
    if (!WaitFor(s, true, Left(deadline))) return false;
  }
  return true;
}

// The server's name against the host connected to, as OpenSSL checks it: an address against
// the certificate's IP addresses; a name against its DNS names, or its common name when it has
// none, "*." standing for one label.
std::optional<std::string> NameFailure(const CERT_CONTEXT* cert, const std::string& host) {
  const std::string address = AddressBytes(host);
  if (!address.empty()) {
    const std::vector<std::string> addresses = CertIpAddresses(cert);
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) {
      return std::nullopt;
    }
    return "IP address mismatch";
  }
  std::vector<std::string> names = CertDnsNames(cert);
  if (names.empty()) names.push_back(CertCommonName(cert));
  for (const std::string& name : names) {
    if (TlsPeers::NameMatches(host, name)) return std::nullopt;
  }
  return "Hostname mismatch";
}

class SchannelForwardSocket final : public ForwardSocket {
 public:
  SchannelForwardSocket(ScopedSocket socket, std::unique_ptr<ScopedCredentials> credentials,
                        std::unique_ptr<SchannelClient> client)
      : socket_(std::move(socket)),
        credentials_(std::move(credentials)),
        client_(std::move(client)) {}

  size_t Send(std::string_view data, std::chrono::milliseconds timeout) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    // A record once made goes out whole before another one is made.
    if (!Flush(socket_.get(), unsent_, deadline)) return 0;
    const std::string_view chunk = data.substr(0, kSendChunk);
    const SECURITY_STATUS status = client_->Encrypt(chunk, unsent_);
    if (status != SEC_E_OK) throw Error("TLS: " + SecStatusName(status));
    written_ += chunk.size();
    Flush(socket_.get(), unsent_, deadline);
    return chunk.size();
  }

  size_t Unacknowledged() override {
    return static_cast<size_t>(std::min<uint64_t>(written_, kAssumedInFlight));
  }

  void Check() override {
    char scratch[4096];
    for (;;) {
      const int got = ::recv(socket_.get(), scratch, sizeof scratch, 0);
      if (got == 0) throw Error("closed by the server");
      if (got < 0) {
        const int code = ::WSAGetLastError();
        if (code == WSAEWOULDBLOCK) return;
        throw Error(SystemErrorText(code));
      }
      std::string plain;
      std::string answer;
      const SECURITY_STATUS status =
          client_->Decrypt(std::string_view(scratch, static_cast<size_t>(got)), plain, answer);
      if (status == SEC_I_CONTEXT_EXPIRED) throw Error("closed by the server");
      if (status != SEC_E_OK) throw Error("TLS: " + SecStatusName(status));
      unsent_ += answer;
    }
  }

 private:
  ScopedSocket socket_;
  std::unique_ptr<ScopedCredentials> credentials_;  // outlive the client's context
  std::unique_ptr<SchannelClient> client_;
  std::string unsent_;  // records made and not yet taken by the socket
  uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<ForwardSocket> StartTls(ScopedSocket socket, const std::string& host,
                                        const ForwardTls& tls, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  ScopedCert own;
  ScopedCertStore anchors;
  auto credentials = std::make_unique<ScopedCredentials>();
  try {
    // The paths and the thumbprint are named, never a key.
    if (!tls.cert_thumbprint.empty()) {
      own = FindStoreCertificate("forward_cert_thumbprint", tls.cert_thumbprint);
    }
    if (!tls.ca.empty()) anchors = ReadPemCertificates("forward_ca \"" + tls.ca + "\"", tls.ca);
  } catch (const Error& error) {
    throw Error(std::string("TLS: ") + error.what());
  }
  const SECURITY_STATUS acquired = AcquireTlsCredentials(false, own.get(), nullptr, *credentials);
  if (acquired != SEC_E_OK) {
    throw Error("TLS: the system refused the client's credentials: " + SecStatusName(acquired));
  }
  const bool address = !AddressBytes(host).empty();
  auto client = std::make_unique<SchannelClient>(credentials->get(), address ? "" : host);
  std::string out;
  SECURITY_STATUS status = client->Handshake("", out);
  char scratch[16 << 10];
  for (;;) {
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
      if (!Flush(socket.get(), out, deadline)) throw Error("TLS: handshake timed out");
    }
    if (status == SEC_E_OK) break;
    if (status != SEC_I_CONTINUE_NEEDED) {
      // The alert, when there is one, tells the server why; the connection ends either way.
      try {
        Flush(socket.get(), out, Clock::now());
      } catch (const Error&) {
      }
      throw Error("TLS: handshake failed: " + SecStatusName(status));
    }
    int got;
    for (;;) {
      got = ::recv(socket.get(), scratch, sizeof scratch, 0);
      if (got >= 0) break;
      const int code = ::WSAGetLastError();
      if (code != WSAEWOULDBLOCK) throw Error("TLS: " + SystemErrorText(code));
      if (!WaitFor(socket.get(), false, Left(deadline))) throw Error("TLS: handshake timed out");
    }
    if (got == 0) throw Error("TLS: closed by the server");
    status = client->Handshake(std::string_view(scratch, static_cast<size_t>(got)), out);
  }
  const ScopedCert server = client->ServerCertificate();
  if (!server) throw Error("TLS: the server showed no certificate");
  if (const std::optional<std::string> why = ChainFailure(server.get(), anchors.get())) {
    throw Error("TLS: certificate verify failed: " + *why);
  }
  if (tls.check_name) {
    if (const std::optional<std::string> why = NameFailure(server.get(), host)) {
      throw Error("TLS: certificate verify failed: " + *why);
    }
  }
  return std::make_unique<SchannelForwardSocket>(std::move(socket), std::move(credentials),
                                                 std::move(client));
}

}  // namespace taldrum
