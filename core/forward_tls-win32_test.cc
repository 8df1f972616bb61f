// TLS forwarding from the Windows build (Schannel's client side) to `openssl s_server` instances
// that scripts/test-windows.sh starts on the Linux side, with certificates it makes: the folder
// holding them and the servers' ports and output files come from TALDRUM_FORWARD_TLS_* (see
// the script); without them the tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "core/schannel-win32.h"
#include "core/taldrum_main.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using namespace std::chrono_literals;
using testing::LogTexts;
using testing::PumpUntil;
using testing::ReadFileBytes;
using testing::TcpClient;
using testing::TempDir;
using testing::WriteFileBytes;

constexpr int kFileNotFound = 2;  // ERROR_FILE_NOT_FOUND, without windows.h here

// An unset variable gives an empty string, since building a std::string from a null pointer is
// undefined.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Counts the different message numbers in what a server wrote, so a message sent again after a
// broken connection counts once. The marker is 9 characters long, its leading space being the one
// after the frame's length, and strtol stops at the full stop: "10 <13>tls 0.10 <13>tls 1." gives
// {0, 1}, so 2.
size_t Distinct(const std::string& text) {
  std::set<long> seen;
  for (size_t at = 0; (at = text.find(" <13>tls ", at)) != std::string::npos; at += 9) {
    seen.insert(std::strtol(text.c_str() + at + 9, nullptr, 10));
  }
  return seen.size();
}

/// One Linux-side s_server: its port and the file it writes what it decrypts to.
struct Server {
  std::string port;
  std::string received;
  // Empty until the file exists, so it can be polled before the server has written anything.
  std::string Received() const {
    return testing::FileExists(received) ? ReadFileBytes(received) : "";
  }
};

class ForwardTlsWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = Env("TALDRUM_FORWARD_TLS_DIR");
    if (folder_.empty()) {
      GTEST_SKIP() << "TALDRUM_FORWARD_TLS_DIR not set (scripts/test-windows.sh sets it for "
                      "Linux-side openssl s_server instances)";
    }
  }

  // The name picks both the variable and the output file: "GOOD" reads
  // TALDRUM_FORWARD_TLS_GOOD_PORT and takes GOOD.out in the folder.
  Server Named(const std::string& name) {
    return Server{Env(("TALDRUM_FORWARD_TLS_" + name + "_PORT").c_str()),
                  folder_ + "\\" + name + ".out"};
  }

  /// Runs a receiver forwarding to `server` with `more` settings, sends `count` messages over
  /// TCP and pumps until `done` holds; then stops it.
  void Forward(const Server& server, const std::string& more, int count,
               const std::function<bool()>& done) {
    TempDir dir;
    EventLoop loop;
    const int tcp_port = testing::FreeTcpPort();
    // `more` comes last so that a case can give forward_ca again; the case of the missing CA file
    // counts on the later line being taken.
    WriteFileBytes(dir / "taldrum.ini",
                   "[taldrum]\nport=0\ntcp_port=" + std::to_string(tcp_port) +
                       "\nfile_name_format='m.txt'\nforward_to=tls://127.0.0.1:" + server.port +
                       "\nforward_ca=" + folder_ + "\\ca.pem\n" + more);
    ReceiverEnvironment environment;
    environment.directory = dir.path();
    environment.main_thread = &loop;
    // Set before the receiver starts, because `done` may read this log while the receiver is still
    // running.
    error_log_ = dir / "error.log";
    auto module = std::make_unique<TDataModule_Main>(std::move(environment));
    {
      TcpClient client("127.0.0.1", tcp_port);
      std::string bytes;
      // The full stop ends the number: in the server's output the next frame's length follows.
      for (int n = 0; n < count; ++n) bytes += "<13>tls " + std::to_string(n) + ".\n";
      client.Send(bytes);
      client.WaitDelivered();
    }
    // The forwarder's thread posts its log lines to the main thread, so they appear only while the
    // loop is pumped. A server's file growing is no event for this loop, hence the wake and the
    // short sleep before each look. A timeout is an EXPECT failure, so the caller still goes on to
    // its own clean-up.
    EXPECT_TRUE(PumpUntil(
        loop,
        [&] {
          loop.Wake();
          std::this_thread::sleep_for(20ms);
          return done();
        },
        60s));
    // The order matters: a forwarder's destructor passes on the lines still waiting, so the logs
    // are read after the module is gone, and before `dir` is destroyed on return.
    module.reset();
    errors_ = LogTexts(dir / "error.log");
    audit_ = LogTexts(dir / "audit.log");
  }

  std::string folder_;
  std::string error_log_;  // the running receiver's
  std::vector<std::string> errors_;
  std::vector<std::string> audit_;
};

TEST_F(ForwardTlsWin32Test, ACertifiedServerGetsEveryMessageInFrames) {
  const Server server = Named("GOOD");
  Forward(server, "", 500, [&] { return Distinct(server.Received()) == 500; });
  EXPECT_EQ(Distinct(server.Received()), 500u);
  // "<13>tls 0." is 8 + 1 + 1 = 10 bytes, hence the length 10. The next frame follows with no
  // separator, and the line feed that ended the message on TCP is not part of it.
  EXPECT_NE(server.Received().find("10 <13>tls 0.10 <13>tls 1."), std::string::npos);
  EXPECT_EQ(errors_, std::vector<std::string>());
  const std::string target = "tls://127.0.0.1:" + server.port;
  EXPECT_NE(std::find(audit_.begin(), audit_.end(),
                      "Forward: connected to " + target + " (127.0.0.1:" + server.port + ")"),
            audit_.end());
}

// The setting turns off only the comparison of names. The chain is still checked against ca.pem,
// as the STRANGER case with the same setting shows in the next test.
TEST_F(ForwardTlsWin32Test, WithoutTheNameCheckAServerNamingAnotherHostIsTaken) {
  const Server server = Named("ELSEWHERE");
  const size_t before = Distinct(server.Received());
  Forward(server, "forward_verify=none\n", 100,
          [&] { return Distinct(server.Received()) >= before + 100; });
  EXPECT_GE(Distinct(server.Received()), 100u);
  EXPECT_EQ(errors_, std::vector<std::string>());
}

TEST_F(ForwardTlsWin32Test, AServerThatFailsTheChecksIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    const char* server;
    std::string more;
    std::string reason;  // the line's end after the target
  };
  const std::string missing = folder_ + "\\none.pem";
  // The chain is checked before the name. The target is an address, so it is compared with the
  // certificate's IP addresses and a mismatch is worded for those, not for a host name. The last
  // two cases fail in StartTls() before the handshake begins, while the file and the certificate
  // are being looked up.
  const std::vector<Case> cases = {
      {"signed by another CA", "STRANGER", "",
       "TLS: certificate verify failed: unable to get local issuer certificate"},
      {"another host's name", "ELSEWHERE", "",
       "TLS: certificate verify failed: IP address mismatch"},
      {"another CA, the name check off", "STRANGER", "forward_verify=none\n",
       "TLS: certificate verify failed: unable to get local issuer certificate"},
      {"a missing CA file", "GOOD", "forward_ca=" + missing + "\n",
       "TLS: cannot read forward_ca \"" + missing + "\": " + SystemErrorText(kFileNotFound)},
      {"a client certificate not in the store", "GOOD",
       "forward_cert_thumbprint=00112233445566778899aabbccddeeff00112233\n",
       "TLS: no certificate with thumbprint 00112233445566778899AABBCCDDEEFF00112233 in "
       "LocalMachine\\My or CurrentUser\\My"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Server server = Named(c.server);
    const std::string line =
        "Forward: cannot connect to tls://127.0.0.1:" + server.port + ": " + c.reason;
    // Any line in the error log ends the wait. The path is read at each call because Forward()
    // sets a new one for each case.
    Forward(server, c.more, 3, [&] { return !LogTexts(error_log_).empty(); });
    // Exactly one line is expected even if several attempts fail: the forwarder reports the first
    // failure and stays silent until a connection succeeds.
    EXPECT_EQ(errors_, std::vector<std::string>{line});
  }
}

TEST_F(ForwardTlsWin32Test, AServerThatAsksGetsTheClientCertificateFromTheStore) {
  // The PFX the script made, imported into CurrentUser\My for as long as the test runs.
  std::string pfx = ReadFileBytes(folder_ + "\\client.pfx");
  // The blob only points into `pfx`, which must stay unchanged until the import has returned.
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), reinterpret_cast<BYTE*>(pfx.data())};
  // The store returned lives in memory, but the private key goes into a key container of the user
  // and stays after the store is closed.
  const ScopedCertStore imported(PFXImportCertStore(&blob, L"", CRYPT_USER_KEYSET));
  ASSERT_NE(imported.get(), nullptr) << GetLastError();
  const ScopedCert client(CertEnumCertificatesInStore(imported.get(), nullptr));
  ASSERT_TRUE(client);
  // The user's store is written out when it is closed: only then does another opening see it.
  const auto open_mine = [] {
    return ScopedCertStore(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
  };
  // The store opened here is a temporary, closed at the end of this statement and so before the
  // receiver looks for the certificate. Replacing lets the test run when an earlier run left the
  // same certificate behind.
  ASSERT_TRUE(CertAddCertificateContextToStore(open_mine().get(), client.get(),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  BYTE hash[20];
  DWORD size = sizeof hash;
  ASSERT_TRUE(CertGetCertificateContextProperty(client.get(), CERT_SHA1_HASH_PROP_ID, hash, &size));
  std::string thumbprint;
  // Two digits per byte, high half first: 0xA3 gives "a3", and the 20 bytes make 40 digits.
  for (const BYTE b : hash) {
    thumbprint += "0123456789abcdef"[b >> 4];
    thumbprint += "0123456789abcdef"[b & 15];
  }

  const Server server = Named("ASKING");
  Forward(server, "forward_cert_thumbprint=" + thumbprint + "\n", 50,
          [&] { return Distinct(server.Received()) == 50; });
  {
    const ScopedCertStore mine = open_mine();
    if (const CERT_CONTEXT* stored = CertFindCertificateInStore(
            mine.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, client.get(), nullptr)) {
      // This call frees the context even when it fails, so `stored` is a plain pointer and must
      // not be used or freed afterwards.
      CertDeleteCertificateFromStore(stored);
    }
  }
  // The key the import made goes too.
  DWORD info_size = 0;
  // The first call only asks for the size; the second fills the buffer.
  if (CertGetCertificateContextProperty(client.get(), CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                        &info_size)) {
    std::string info(info_size, '\0');
    if (CertGetCertificateContextProperty(client.get(), CERT_KEY_PROV_INFO_PROP_ID, info.data(),
                                          &info_size)) {
      // The names in this structure point into the same buffer, so `info` must live until the
      // container has been deleted.
      const auto* key = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
      HCRYPTPROV gone = 0;
      // With this flag the call deletes the container instead of opening it, and `gone` holds no
      // handle to release.
      CryptAcquireContextW(&gone, key->pwszContainerName, key->pwszProvName, key->dwProvType,
                           CRYPT_DELETEKEYSET);
    }
  }
  EXPECT_EQ(Distinct(server.Received()), 50u);
  EXPECT_EQ(errors_, std::vector<std::string>());
}

}  // namespace
}  // namespace taldrum
