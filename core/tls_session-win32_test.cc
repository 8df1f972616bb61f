// The Windows build's TLS port with Schannel: the certificate found in the system's store by its
// thumbprint, the exact lines for every way that fails, and a handshake from a Schannel client in
// this process. Wine (8.0) has no server side in its Schannel: there the handshake's first step
// fails with SEC_E_UNSUPPORTED_FUNCTION, and the tests hold the receiver to a clear line and a
// closed connection; on Windows the same tests run the whole exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/platform.h"
#include "core/schannel-win32.h"
#include "core/taldrum_main.h"
#include "core/tls_session.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using namespace std::chrono_literals;
using testing::ErrorOf;
using testing::LogTexts;
using testing::PumpUntil;
using testing::TcpClient;
using testing::TempDir;
using testing::WriteFileBytes;

// The high four bits of a byte come first. `between` is written ahead of each byte but the first,
// so 0x0a 0xff with ":" gives "0a:ff", and no bytes give an empty string.
std::string Hex(const BYTE* bytes, DWORD size, const char* between = "") {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (DWORD i = 0; i < size; ++i) {
    if (i > 0) text += between;
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// SHA-1 yields 20 bytes, hence 40 digits without a separator, or 59 characters with a
// one-character separator (40 + 19). A failed query gives an empty string, which StoreCertificate
// passes on as its sign of failure.
std::string Thumbprint(const CERT_CONTEXT* cert, const char* between = "") {
  BYTE hash[20];
  DWORD size = sizeof hash;
  if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) return "";
  return Hex(hash, size, between);
}

/// A self-signed RSA certificate, with its private key in a key container of its own or without
/// one, put into a system store ("MY" of the current user or of the machine) for as long as it
/// lives.
class StoreCertificate {
 public:
  // Nothing is thrown or reported here: a step that fails leaves thumbprint_ empty, so a test must
  // check thumbprint() before relying on the certificate. That field is set last, once the store
  // has accepted the certificate.
  StoreCertificate(const wchar_t* common_name, DWORD location, bool with_key)
      : location_(location) {
    // The container is named after the common name, so two objects alive at the same time need
    // different names; otherwise one would delete the other's key.
    container_ = std::wstring(L"taldrum-test-") + common_name;
    HCRYPTPROV provider = 0;
    // A run that ended before its destructor leaves its container behind, and CRYPT_NEWKEYSET
    // fails on a name that exists. The result is ignored because having nothing to delete is the
    // normal case. A deleting call yields no usable handle, so nothing is released.
    CryptAcquireContextW(&provider, container_.c_str(), nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET);
    if (!CryptAcquireContextW(&provider, container_.c_str(), nullptr, PROV_RSA_AES,
                              CRYPT_NEWKEYSET)) {
      return;
    }
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length, here 2048 bits. Destroying the handle
    // straight away frees just the handle; the key pair stays in the container, ready for signing.
    if (CryptGenKey(provider, AT_KEYEXCHANGE, (2048u << 16) | CRYPT_EXPORTABLE, &key)) {
      CryptDestroyKey(key);
      const std::wstring subject = std::wstring(L"CN=") + common_name;
      BYTE name[256];
      // On input this is the room in `name`, on output the length of the encoded name, which the
      // blob below depends on.
      DWORD name_size = sizeof name;
      if (CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, name,
                         &name_size, nullptr)) {
        CERT_NAME_BLOB name_blob{name_size, name};
        // This becomes a property of the certificate, and is how a later user of the stored
        // certificate gets from it to its private key. The flags stay 0, so the container is
        // looked for among the current user's, even for a certificate placed in the machine's
        // store.
        CRYPT_KEY_PROV_INFO key_info{};
        key_info.pwszContainerName = container_.data();
        key_info.dwProvType = PROV_RSA_AES;
        key_info.dwKeySpec = AT_KEYEXCHANGE;
        CRYPT_ALGORITHM_IDENTIFIER algorithm{};
        algorithm.pszObjId = const_cast<char*>(szOID_RSA_SHA256RSA);
        // With no start and end given, the certificate is valid from now for one year.
        made_.reset(CertCreateSelfSignCertificate(provider, &name_blob, 0, &key_info, &algorithm,
                                                  nullptr, nullptr, nullptr));
      }
    }
    CryptReleaseContext(provider, 0);
    // Returning here leaves nothing behind for good: the destructor deletes the container whether
    // or not a certificate was made.
    if (!made_) return;
    ScopedCert stored_form;
    // Duplicating just adds a reference to the same context, key property included; made_ and
    // stored_form each release their own.
    if (with_key) {
      stored_form.reset(CertDuplicateCertificateContext(made_.get()));
    } else {
      // The same bytes without the key's property: a certificate whose key is elsewhere.
      stored_form.reset(CertCreateCertificateContext(X509_ASN_ENCODING, made_->pbCertEncoded,
                                                     made_->cbCertEncoded));
      // Deleting the container as well means that no private key remains. made_ still has the
      // property naming the container, but the stored form was built from the encoded bytes alone
      // and has none.
      HCRYPTPROV gone = 0;
      CryptAcquireContextW(&gone, container_.c_str(), nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET);
    }
    const ScopedCertStore store(Open());
    // The store keeps its own copy, so made_ is not the stored context. The thumbprint can still
    // be taken from made_, since it is a hash of the encoded bytes and those are the same in both.
    if (store.get() != nullptr && stored_form &&
        CertAddCertificateContextToStore(store.get(), stored_form.get(),
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      thumbprint_ = Thumbprint(made_.get());
    }
  }
  // Undoes as much as the constructor achieved. The stored copy has to be searched for by matching
  // it with made_, because deletion needs a context that belongs to the store.
  ~StoreCertificate() {
    if (made_) {
      const ScopedCertStore store(Open());
      if (store.get() != nullptr) {
        if (const CERT_CONTEXT* found = CertFindCertificateInStore(
                store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, made_.get(), nullptr)) {
          CertDeleteCertificateFromStore(found);  // frees it too
        }
      }
    }
    // Runs even when no certificate was made, to remove a container from a half-finished
    // constructor. For a keyless certificate it is already gone and the call merely fails.
    HCRYPTPROV gone = 0;
    CryptAcquireContextW(&gone, container_.c_str(), nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET);
  }
  // A copy would remove the certificate and its key container while the other object still relied
  // on them.
  StoreCertificate(const StoreCertificate&) = delete;
  StoreCertificate& operator=(const StoreCertificate&) = delete;

  /// Its SHA-1 thumbprint in lower-case hex; empty when it could not be made and stored.
  const std::string& thumbprint() const { return thumbprint_; }
  const CERT_CONTEXT* cert() const { return made_.get(); }

 private:
  // The caller owns the handle and must close it. It is null when the store cannot be opened, so
  // both callers test it before use.
  HCERTSTORE Open() const {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location_, L"MY");
  }

  DWORD location_;
  std::wstring container_;
  ScopedCert made_;
  std::string thumbprint_;
};

// Changes ASCII letters alone, so digits and separators survive: "0a ff" becomes "0A FF".
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// A fatal failure in SetUp keeps the test body from running, so the tests may take server_cert_ as
// made and stored.
class SchannelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_cert_.thumbprint().empty()) << "no test certificate in CurrentUser\\My";
  }

  // Made anew for each test and taken out of the store when the fixture is destroyed.
  StoreCertificate server_cert_{L"taldrum-server.test", CERT_SYSTEM_STORE_CURRENT_USER, true};
};

// Adding to the machine's store normally takes elevated rights on Windows; without them the first
// assertion stops the test.
TEST_F(SchannelServerTest, TheCertificateIsFoundByItsThumbprintInEitherStoreAndForm) {
  StoreCertificate machine(L"taldrum-machine.test", CERT_SYSTEM_STORE_LOCAL_MACHINE, true);
  ASSERT_FALSE(machine.thumbprint().empty()) << "no test certificate in LocalMachine\\My";
  struct Case {
    const char* name;
    std::string text;
    const CERT_CONTEXT* expected;
  };
  // The first three rows spell the same 20 bytes in different ways: 40 plain digits, then 59
  // characters with upper-case letters and spaces, then 59 with colons.
  const Case cases[] = {
      {"the user's, plain hex", server_cert_.thumbprint(), server_cert_.cert()},
      {"the user's, as certmgr shows it", Upper(Thumbprint(server_cert_.cert(), " ")),
       server_cert_.cert()},
      {"the user's, with colons", Thumbprint(server_cert_.cert(), ":"), server_cert_.cert()},
      {"the machine's", machine.thumbprint(), machine.cert()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedCert found = FindStoreCertificate("tls_cert_thumbprint", c.text);
    ASSERT_TRUE(found);
    // The lookup returns a context of its own, so pointers cannot be compared; this call matches
    // issuer and serial number instead.
    EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, found->pCertInfo, c.expected->pCertInfo));
    EXPECT_EQ(CertShown(found.get()), CertShown(c.expected));
  }
}

TEST_F(SchannelServerTest, AThumbprintThatFindsNoUsableCertificateSaysWhy) {
  StoreCertificate keyless(L"taldrum-keyless.test", CERT_SYSTEM_STORE_CURRENT_USER, false);
  ASSERT_FALSE(keyless.thumbprint().empty());
  // Forty valid hex digits, so it passes the format check and fails in the store search. The rows
  // below cut it to 39 digits or extend it to 64 (40 + 24), the length of a SHA-256 fingerprint.
  const std::string absent = "00112233445566778899aabbccddeeff00112233";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"in no store", absent,
       "no certificate with thumbprint 00112233445566778899AABBCCDDEEFF00112233 in "
       "LocalMachine\\My or CurrentUser\\My"},
      {"no hex", "taldrum.crt",
       "tls_cert_thumbprint \"taldrum.crt\" is no SHA-1 thumbprint (40 hex digits)"},
      {"one digit short", absent.substr(1),
       "tls_cert_thumbprint \"" + absent.substr(1) + "\" is no SHA-1 thumbprint (40 hex digits)"},
      {"a SHA-256 fingerprint", absent + absent.substr(0, 24),
       "tls_cert_thumbprint \"" + absent + absent.substr(0, 24) +
           "\" is no SHA-1 thumbprint (40 hex digits)"},
      {"no private key", keyless.thumbprint(),
       "certificate " + Upper(keyless.thumbprint()) +
           " (CN=taldrum-keyless.test) has no private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so a change of wording in FindStoreCertificate has to be made
    // here too. Format errors quote the setting as typed, while the later ones show the thumbprint
    // in upper case.
    EXPECT_EQ(ErrorOf([&] { FindStoreCertificate("tls_cert_thumbprint", c.text); }), c.error);
  }
}

// The first two rows fail before Create looks in the store. The two about tls_ca fail after that
// lookup, so they need the thumbprint of a certificate that is really there.
TEST_F(SchannelServerTest, CreatingAServerChecksItsSettingsBeforeTheStore) {
  TempDir dir;
  const std::string missing_ca = dir / "none.pem";
  WriteFileBytes(dir / "empty.pem", "no certificate here\n");
  struct Case {
    const char* name;
    std::string thumbprint;
    TlsVerify verify;
    std::string ca;
    std::string error;
  };
  const Case cases[] = {
      {"no thumbprint", "", TlsVerify::kNone, "",
       "tls_cert_thumbprint is not set (the Windows build takes its certificate from the "
       "certificate store; tls_cert and tls_key are not used)"},
      {"ca without tls_ca", server_cert_.thumbprint(), TlsVerify::kCa, "",
       "tls_verify=ca needs tls_ca (or SHA256 entries in [tls_peers])"},
      {"tls_ca missing", server_cert_.thumbprint(), TlsVerify::kName, missing_ca,
       "cannot read tls_ca " + missing_ca + ": " + SystemErrorText(ERROR_FILE_NOT_FOUND)},
      {"tls_ca without a certificate", server_cert_.thumbprint(), TlsVerify::kCa, dir / "empty.pem",
       "cannot read tls_ca " + (dir / "empty.pem") + ": no PEM certificate in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSettings settings;
    settings.cert_thumbprint = c.thumbprint;
    settings.verify = c.verify;
    settings.ca_file = c.ca;
    EXPECT_EQ(ErrorOf([&] { TlsServer::Create(settings); }), c.error);
  }
}

// One handshake between a Schannel client and a receiver's session, in memory: the client's
// bytes go to the session, the session's answer back, until either side is done.
struct Exchange {
  bool session_failed = false;
  std::string failure;
  // Still SEC_I_CONTINUE_NEEDED when the session failed midway or the rounds ran out, so success
  // needs both this and session_failed checked.
  SECURITY_STATUS client_status = SEC_E_OK;
  std::string plain;
};

// The client speaks first, from empty input. `plain` gathers over all Receive calls, so text
// delivered early would show up in the result as well.
Exchange Handshake(TlsSession& session, SchannelClient& client, std::string_view message) {
  Exchange result;
  std::string to_server;
  std::string to_client;
  result.client_status = client.Handshake("", to_server);
  // The limit of 20 ends the loop if the two sides keep answering without finishing; a normal
  // handshake takes a round or two.
  for (int round = 0; round < 20 && result.client_status == SEC_I_CONTINUE_NEEDED; ++round) {
    to_client.clear();
    if (!session.Receive(to_server, result.plain, to_client, result.failure)) {
      result.session_failed = true;
      return result;
    }
    to_server.clear();
    result.client_status = client.Handshake(to_client, to_server);
  }
  if (result.client_status != SEC_E_OK) return result;
  // The client's last flight, and a message behind it in the same read.
  EXPECT_EQ(client.Encrypt(message, to_server), SEC_E_OK);
  to_client.clear();
  // In TLS 1.3 the client is done before the session has seen its last flight. This one call must
  // then finish the handshake, keep the bytes left over and go on to decrypt them as the message.
  result.session_failed = !session.Receive(to_server, result.plain, to_client, result.failure);
  return result;
}

TEST_F(SchannelServerTest, AClientHandshakesWithTheServerOrLearnsClearlyThatItCannot) {
  TlsSettings settings;
  settings.cert_thumbprint = Thumbprint(server_cert_.cert(), ":");
  std::unique_ptr<TlsServer> server = TlsServer::Create(settings);  // credentials acquired
  ASSERT_TRUE(server);
  ScopedCredentials credentials;
  ASSERT_EQ(SecStatusName(AcquireTlsCredentials(false, nullptr, nullptr, credentials)), "SEC_E_OK");
  SchannelClient client(credentials.get(), "taldrum-server.test");
  // Declared after the server so that it is destroyed first: the session uses the server's
  // credentials and settings by pointer and reference.
  const std::unique_ptr<TlsSession> session = server->NewSession();
  // The 17 counts the characters after the space, "<13>over schannel" (4 + 4 + 1 + 8), as syslog
  // over TLS frames its messages. The session does not parse this, so the count must come back
  // with the text.
  const Exchange exchange = Handshake(*session, client, "17 <13>over schannel");
  // Just this exact failure leads to a skip; a different one falls through to the assertions and
  // fails the test.
  if (exchange.session_failed &&
      exchange.failure == "TLS handshake failed: SEC_E_UNSUPPORTED_FUNCTION") {
    // Wine: its Schannel has no server side. The session said so at the client's first bytes.
    EXPECT_FALSE(session->Established());
    GTEST_SKIP() << "this Schannel has no server side (Wine): " << exchange.failure;
  }
  ASSERT_FALSE(exchange.session_failed) << exchange.failure;
  ASSERT_EQ(SecStatusName(exchange.client_status), "SEC_E_OK");
  EXPECT_TRUE(session->Established());
  EXPECT_EQ(exchange.plain, "17 <13>over schannel");
  const ScopedCert shown = client.ServerCertificate();
  ASSERT_TRUE(shown);
  // Shows that the client was given the very certificate chosen by thumbprint.
  EXPECT_EQ(Thumbprint(shown.get()), server_cert_.thumbprint());
}

TEST_F(SchannelServerTest, TheReceiverServesTlsOrLogsWhyEachHandshakeFails) {
  TempDir dir;
  EventLoop loop;
  const int tls_port = testing::FreeTcpPort();
  // The thumbprint is written with spaces and capitals, so this also checks that such a value
  // survives the settings file.
  WriteFileBytes(dir / "taldrum.ini", "[taldrum]\nport=0\ntls_port=" + std::to_string(tls_port) +
                                          "\nfile_name_format='m.txt'\ntls_cert_thumbprint=" +
                                          Upper(Thumbprint(server_cert_.cert(), " ")) + "\n");
  ReceiverEnvironment environment;
  environment.directory = dir.path();
  environment.main_thread = &loop;
  auto module = std::make_unique<TDataModule_Main>(std::move(environment));
  // Read straight after construction, without running the loop, so the port's line has to be
  // logged by then.
  const std::vector<std::string> audit = LogTexts(dir / "audit.log");
  EXPECT_NE(std::find(audit.begin(), audit.end(),
                      "Syslog port = TLS " + std::to_string(tls_port) + ", active"),
            audit.end());

  // A real client's first flight, over a real connection.
  ScopedCredentials credentials;
  ASSERT_EQ(AcquireTlsCredentials(false, nullptr, nullptr, credentials), SEC_E_OK);
  SchannelClient client(credentials.get(), "taldrum-server.test");
  std::string hello;
  ASSERT_EQ(client.Handshake("", hello), SEC_I_CONTINUE_NEEDED);
  TcpClient connection("127.0.0.1", tls_port);
  ASSERT_TRUE(connection.Send(hello));
  // The outcome picks the branch below. A server that keeps the connection open costs the full
  // five seconds here.
  const bool closed = connection.WaitClosedByPeer(5s);
  std::vector<std::string> errors;
  // The close can be seen before its error line is in the log, so the loop is run until a line
  // appears. If the connection stayed open there is nothing to wait for, and the condition holds
  // at once.
  PumpUntil(loop, [&] {
    loop.Wake();
    std::this_thread::sleep_for(20ms);
    errors = LogTexts(dir / "error.log");
    return !errors.empty() || !closed;
  });
  // Ends the receiver before the last look at the log, so the branch for an open connection also
  // covers errors logged during shutdown.
  module.reset();
  if (closed) {
    // Wine: the handshake cannot be served; the connection is closed at once, with the reason.
    ASSERT_EQ(errors.size(), 1u);
    // The client's port differs from run to run, so the line is checked at its two ends and not as
    // a whole.
    EXPECT_TRUE(errors[0].starts_with("TLSRead: 127.0.0.1:")) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(": TLS handshake failed: SEC_E_UNSUPPORTED_FUNCTION"))
        << errors[0];
  } else {
    // Windows: the server answered and waits for the rest of the handshake.
    EXPECT_EQ(LogTexts(dir / "error.log"), std::vector<std::string>());
  }
}

TEST_F(SchannelServerTest, AReceiverWhoseCertificateIsNotInTheStoreGoesOnWithoutTls) {
  TempDir dir;
  EventLoop loop;
  const int tls_port = testing::FreeTcpPort();
  // tls_cert and tls_key are set too, and must not serve as a substitute for the thumbprint. Forty
  // f's are well formed, so the failure comes from the store search.
  WriteFileBytes(dir / "taldrum.ini",
                 "[taldrum]\nport=0\ntls_port=" + std::to_string(tls_port) +
                     "\ntls_cert=taldrum.crt\ntls_key=taldrum.key\n"
                     "tls_cert_thumbprint=ffffffffffffffffffffffffffffffffffffffff\n");
  ReceiverEnvironment environment;
  environment.directory = dir.path();
  environment.main_thread = &loop;
  auto module = std::make_unique<TDataModule_Main>(std::move(environment));
  module.reset();
  // Comparing the whole log shows that the failure is reported once and that nothing else went
  // wrong. The error thrown by TlsServer::Create must end up here as a line, not escape from the
  // constructor above.
  EXPECT_EQ(LogTexts(dir / "error.log"),
            std::vector<std::string>{
                "Create: TLS: no certificate with thumbprint "
                "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF in LocalMachine\\My or CurrentUser\\My"});
  const std::vector<std::string> audit = LogTexts(dir / "audit.log");
  EXPECT_NE(std::find(audit.begin(), audit.end(),
                      "Syslog port = TLS " + std::to_string(tls_port) + ", inactive"),
            audit.end());
}

}  // namespace
}  // namespace taldrum
