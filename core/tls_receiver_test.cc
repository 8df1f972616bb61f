// Syslog over TLS end to end: certificates made by the openssl tool, real clients (openssl
// s_client, OpenSSL connections of the test's own, rsyslog's TLS forwarder) sending to a receiver
// module over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/address.h"
#include "core/error.h"
#include "core/taldrum_main.h"
#include "core/tls_session.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::FreeTcpPort;
using testing::FreeUdpPort;
using testing::LogTexts;
using testing::PumpUntil;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// --- certificates ---

// Every certificate the tests need, made once in a folder of the suite's own: a CA, the server's
// certificate, client certificates good, from another CA, expired, with a name not listed, with a
// common name only, and two self-signed ones.
class Certificates {
 public:
  // One shell script makes everything. Under `set -e` the first failing openssl call ends it with
  // a non-zero status, so a missing or unsuitable tool shows in ok() instead of throwing. Keys get
  // mode 600 because the receiver refuses a key file that group or others may read. `expired` is
  // signed for -1 days, so its validity has ended already, and `cnonly` gets an empty extension
  // file and so carries no subjectAltName.
  Certificates() {
    const std::string script = R"(set -e
cd ')" + dir_.path() + R"('
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; chmod 600 "$1.key"; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 30 -out "$1.pem" 2>/dev/null; }
# name, CA, subject, days, subject alternative names (may be empty)
signed() {
  key "$1"
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr" 2>/dev/null
  if [ -n "$5" ]; then printf 'subjectAltName=%s\n' "$5" > "$1.ext"; else : > "$1.ext"; fi
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days "$4" \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
selfsigned() { key "$1"; openssl req -x509 -new -key "$1.key" -subj "/CN=$1" -days 30 -out "$1.pem" 2>/dev/null; }
ca ca "Test CA"
ca other "Other CA"
signed server ca /CN=taldrum.test 30 DNS:taldrum.test
signed good ca /CN=router7.example.net 30 DNS:router7.example.net
signed foreign other /CN=router7.example.net 30 DNS:router7.example.net
signed expired ca /CN=router7.example.net -1 DNS:router7.example.net
signed wrongname ca /CN=router7 30 DNS:printer.example.org
signed cnonly ca /CN=switch3.example.net 30 ""
selfsigned device1
selfsigned device2
openssl x509 -in device1.pem -noout -fingerprint -sha256 | sed 's/.*=//' > device1.sha256
)";
    // The script contains single quotes itself, so Quote() has to turn it into one argument for
    // the inner `sh -c`. Output is discarded; only the exit status counts.
    ok_ = std::system(("sh -c " + Quote(script) + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_ / name; }
  /// device1's fingerprint as the openssl tool shows it ("AB:CD:...").
  std::string Device1Fingerprint() const {
    // The tool's line ends with a newline, which must go: the tests put the fingerprint in the
    // middle of a settings text, as in "0=SHA256:" + fingerprint + "\n".
    std::string text = ReadFileBytes(Path("device1.sha256"));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // Makes `text` one single-quoted shell word. A quote inside closes the word, adds an escaped
  // quote and opens the word again: a'b becomes 'a'\''b'. All other characters, newlines and $
  // included, stand for themselves between single quotes.
  static std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }

 private:
  // Owns the files, so the paths from Path() are good only while this object lives.
  TempDir dir_;
  bool ok_ = false;
};

// --- clients ---

// One TLS connection of the test's own, blocking, from 127.0.0.1.
class TlsClient {
 public:
  /// Throws std::runtime_error when it cannot connect or the handshake fails.
  TlsClient(int port, const std::string& cert = "", const std::string& key = "") {
    // Clients without a certificate share one context, made on first use and never freed, which
    // spares the test with 1024 clients as many contexts. The initialization of a local static
    // also holds when a client is made on another thread, as the reload test does.
    static SSL_CTX* const plain = MakeContext("", "");
    ctx_ = cert.empty() ? plain : MakeContext(cert, key);
    // Set before the first possible failure, so that Release() frees a context made for this
    // client alone and leaves the shared one.
    own_ctx_ = !cert.empty();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor that throws gets no destructor call, so both failure paths call Release()
    // themselves before throwing.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Release();
      throw std::runtime_error("cannot connect");
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The socket is blocking, so this returns only when the handshake is done or has failed. A
    // receiver that takes the connection and closes it again therefore shows as an exception here.
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      Release();
      throw std::runtime_error("handshake failed");
    }
  }
  ~TlsClient() { Release(); }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // True means that the bytes were handed to the system, not that the receiver has them;
  // WaitDelivered() is for that.
  bool Send(std::string_view bytes) {
    size_t written = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size();
  }
  /// Waits until the receiving system has acknowledged every byte sent.
  bool WaitDelivered() {
    // SIOCOUTQ counts the bytes in the socket's send queue that the peer has not acknowledged,
    // those not yet sent included. Zero means that the peer's system holds them all, though the
    // receiver may not have read them yet. A failing ioctl counts as not yet delivered.
    return testing::WaitUntil([&] {
      int unacknowledged = 0;
      return ::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    });
  }

 private:
  // Loads no CA and sets no verify mode, so the client completes the handshake whatever
  // certificate the server shows. The tests using this client are about the receiver's behaviour,
  // not about the server's certificate.
  static SSL_CTX* MakeContext(const std::string& cert, const std::string& key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!cert.empty()) {
      SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    }
    return ctx;
  }
  // Serves the destructor and the constructor's failure paths, and clears each member so that a
  // second call does nothing. The order matters: SSL_shutdown sends its closing alert through fd_,
  // so the socket must still be open then.
  void Release() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free has not closed it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (own_ctx_) SSL_CTX_free(ctx_);
    own_ctx_ = false;
  }

  SSL_CTX* ctx_ = nullptr;
  // True when ctx_ was made for this client alone; the shared context must outlive every client.
  bool own_ctx_ = false;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// Runs `command` through the shell on a thread of its own while the main thread carries out
// hand-overs, as it would in a running receiver; returns the command's exit status.
int RunWhilePumping(MainThreadQueue& loop, const std::string& command) {
  // Tells the pumping thread that the command has ended. `status` can be a plain int because it is
  // read only after join().
  std::atomic<bool> done{false};
  int status = -1;
  std::thread runner([&] {
    status = std::system(command.c_str());
    done = true;
  });
  // The command may be a client that waits for the receiver, so the main thread must not simply
  // block in std::system. The 60 seconds limit the pumping, not the command: join() still waits
  // for its end.
  PumpUntil(
      loop, [&] { return done.load(); }, std::chrono::seconds(60));
  runner.join();
  return status;
}

// An error line with the client's port, which the system chose, as "PORT".
std::string WithoutPort(const std::string& line) {
  static const std::regex port(R"(127\.0\.0\.1:\d+)");
  return std::regex_replace(line, port, "127.0.0.1:PORT");
}

// Runs a receiver module in a folder of its own and judges it by the files it writes there. The
// certificates are made once for the suite; folder, event loop, port and module are new for each
// test. A test calls Start(), lets clients send, and pumps loop_ until Stored() or Errors() shows
// the outcome.
class TlsReceiverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp() keeps the test's body from running. TearDown() still runs, with module_
    // empty.
    if (!certs_->ok()) GTEST_SKIP() << "the openssl tool could not make the certificates";
  }
  // The module goes while loop_ and its folder still exist: it holds a pointer to the loop and
  // writes to its logs as it ends.
  void TearDown() override { module_.reset(); }

  /// [taldrum] settings serving TLS on tls_port_ with the server's certificate, and `more`.
  std::string TlsSettings(const std::string& more = "") const {
    // port=0 leaves the plain syslog port off, so what is stored came over TLS. The format names
    // one file per sender, here 127.0.0.1.log, which Stored() reads. `more` comes last because it
    // may open another section such as [tls_peers]; further [taldrum] keys must stand before that
    // header.
    return "[taldrum]\nport=0\ntls_port=" + std::to_string(tls_port_) +
           "\ntls_cert=" + certs_->Path("server.pem") + "\ntls_key=" + certs_->Path("server.key") +
           "\nfile_name_format=%'.log'\n" + more;
  }
  TDataModule_Main& Start(const std::string& settings) {
    WriteFileBytes(*dir_ / "taldrum.ini", settings);
    ReceiverEnvironment environment;
    environment.directory = dir_->path();
    environment.main_thread = &loop_;
    environment.locale = LocaleValues();
    // The new module is built before the assignment destroys an old one, which would still hold
    // tls_port_. Reset module_ before a second Start().
    module_ = std::make_unique<TDataModule_Main>(std::move(environment));
    return *module_;
  }
  /// openssl s_client sending `lines` to the TLS port, with the client certificate `name` (none
  /// when empty) and `options`.
  void SClient(const std::string& lines, const std::string& name = "",
               const std::string& options = "") {
    // printf takes `lines` as its format, so they must hold no % or backslash meant literally.
    // -quiet would keep s_client running after the end of its input; -no_ign_eof takes that back,
    // so the command ends once the lines are sent.
    std::string command = "printf " + Certificates::Quote(lines) +
                          " | openssl s_client -connect 127.0.0.1:" + std::to_string(tls_port_) +
                          " -quiet -no_ign_eof " + options;
    if (!name.empty()) {
      command += " -cert " + certs_->Path(name + ".pem") + " -key " + certs_->Path(name + ".key");
    }
    // The exit status is ignored: being refused is an expected outcome in some tests, and the
    // receiver's files decide.
    RunWhilePumping(loop_, command + " >/dev/null 2>&1");
  }
  std::vector<std::string> Audit() const { return LogTexts(*dir_ / "audit.log"); }
  std::vector<std::string> Errors() const {
    std::vector<std::string> lines;
    for (const std::string& line : LogTexts(*dir_ / "error.log"))
      lines.push_back(WithoutPort(line));
    return lines;
  }
  // "" stands both for no file yet and for an empty one, so PumpUntil() can poll this from the
  // start. All clients connect over loopback, so their lines meet in this one file.
  std::string Stored() const {
    return testing::FileExists(*dir_ / "127.0.0.1.log") ? ReadFileBytes(*dir_ / "127.0.0.1.log")
                                                        : "";
  }

  static Certificates* certs_;
  // A pointer, so that tests with a table can take a fresh folder for each case. Declared before
  // module_, so that the folder is destroyed after it.
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
  EventLoop loop_;
  int tls_port_ = FreeTcpPort();
  std::unique_ptr<TDataModule_Main> module_;
};

Certificates* TlsReceiverTest::certs_ = nullptr;

// Starts and ends one receiver per case, each in its own folder, and compares both logs whole, so
// an extra or missing line fails as well as a wrong one.
TEST_F(TlsReceiverTest, StartUpOutcomes) {
  // Kept occupied for the whole test; only the "port taken" case asks for it.
  const int held = FreeTcpPort();
  testing::TcpPortHolder holder(held);
  ASSERT_TRUE(holder.holding());
  // A copy of the right key, so that the file mode is the only thing wrong with it.
  WriteFileBytes(*dir_ / "open.key", ReadFileBytes(certs_->Path("server.key")));
  ::chmod((*dir_ / "open.key").c_str(), 0644);
  const std::string cert = certs_->Path("server.pem");
  const std::string key = certs_->Path("server.key");
  const std::string port = std::to_string(tls_port_);
  const std::string start = "Starting";
  const std::string format = "File format = %'.log'";
  const std::string udp_off = "Syslog port = UDP 0, inactive";
  const std::string timer = "File name change interval = 0 ms, inactive";
  const std::string active = "Syslog port = TLS " + port + ", active";
  const std::string inactive = "Syslog port = TLS " + port + ", inactive";
  // `base` has no TLS key at all and `served` lacks only tls_key. Both end with a newline, so a
  // case can append its own keys.
  const std::string base = "[taldrum]\nport=0\nfile_name_format=%'.log'\n";
  const std::string served = base + "tls_port=" + port + "\ntls_cert=" + cert + "\n";
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> audit;
    std::vector<std::string> errors;
  };
  // Without a TLS port the audit log has four lines; with one, a fifth stands before the timer's
  // line and says active or inactive. A setting that cannot be used gives one error line and an
  // inactive port, but a bad [tls_peers] entry is only skipped and the port serves. "NAME" in
  // capitals passes as a mode: the error expected there is about tls_ca.
  const std::vector<Case> cases = {
      {"no tls_port: as today", base + "tls_cert=" + cert, {start, format, udp_off, timer}, {}},
      {"tls_port 0", base + "tls_port=0", {start, format, udp_off, timer}, {}},
      {"served", served + "tls_key=" + key, {start, format, udp_off, active, timer}, {}},
      {"relative paths",
       base + "tls_port=" + port + "\ntls_cert=garbage.pem\ntls_key=x.key\n",
       {start, format, udp_off, inactive, timer},
       {}},  // the line names the case's own folder: see below
      {"no certificate",
       base + "tls_port=" + port + "\ntls_key=" + key,
       {start, format, udp_off, inactive, timer},
       {"Create: TLS: tls_cert is not set"}},
      {"certificate missing",
       base + "tls_port=" + port + "\ntls_cert=/nonexistent/c.pem\ntls_key=" + key,
       {start, format, udp_off, inactive, timer},
       {"Create: TLS: cannot read certificate /nonexistent/c.pem: No such file or directory"}},
      {"key missing",
       served + "tls_key=/nonexistent/k.key",
       {start, format, udp_off, inactive, timer},
       {"Create: TLS: cannot read key /nonexistent/k.key: No such file or directory"}},
      {"key readable by others",
       served + "tls_key=" + dir_->path() + "open.key",
       {start, format, udp_off, inactive, timer},
       {"Create: TLS: key file " + dir_->path() +
        "open.key may be read by group or others (mode 0644); allow its owner alone (chmod 600)"}},
      {"key of another certificate",
       served + "tls_key=" + certs_->Path("good.key"),
       {start, format, udp_off, inactive, timer},
       {"Create: TLS: key " + certs_->Path("good.key") + " does not match certificate " + cert}},
      {"unknown tls_verify",
       served + "tls_key=" + key + "\ntls_verify=strict",
       {start, format, udp_off, inactive, timer},
       {"Create: TLS: tls_verify \"strict\" is none of none, ca, name"}},
      {"ca without tls_ca",
       served + "tls_key=" + key + "\ntls_verify=ca",
       {start, format, udp_off, inactive, timer},
       {"Create: TLS: tls_verify=ca needs tls_ca (or SHA256 entries in [tls_peers])"}},
      {"tls_ca missing",
       served + "tls_key=" + key + "\ntls_verify=NAME\ntls_ca=/nonexistent/ca.pem",
       {start, format, udp_off, inactive, timer},
       {"Create: TLS: cannot read tls_ca /nonexistent/ca.pem: No such file or directory"}},
      {"a bad fingerprint entry is skipped",
       served + "tls_key=" + key + "\ntls_verify=ca\ntls_ca=" + certs_->Path("ca.pem") +
           "\n[tls_peers]\n0=SHA256:00ff\n",
       {start, format, udp_off, active, timer},
       {"Create: TLS: tls_peers: \"SHA256:00ff\" is no SHA256 fingerprint; skipped"}},
      {"port taken",
       base + "tls_port=" + std::to_string(held) + "\ntls_cert=" + cert + "\ntls_key=" + key,
       {start, format, udp_off, "Syslog port = TLS " + std::to_string(held) + ", inactive", timer},
       {std::string("Create: TLS: Could not bind socket. Address and port are already in use.")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFileBytes(dir / "taldrum.ini", c.settings);
    // The relative tls_cert is looked up in the receiver's folder, so the file must be there
    // before the receiver starts. x.key is never made: the certificate's error is the only one
    // expected.
    if (std::string(c.name) == "relative paths") {
      WriteFileBytes(dir / "garbage.pem", "no certificate here\n");
    }
    ReceiverEnvironment environment;
    environment.directory = dir.path();
    environment.main_thread = &loop_;
    environment.locale = LocaleValues();
    // A copy, since the table is const and the path in the "relative paths" message is known only
    // once this case's folder exists.
    std::vector<std::string> errors = c.errors;
    if (std::string(c.name) == "relative paths") {
      errors = {"Create: TLS: cannot read certificate " + dir.path() +
                "garbage.pem: no start line"};
    }
    auto receiver = std::make_unique<TDataModule_Main>(std::move(environment));
    // A TLS port that cannot serve is no failed start: UDP and TCP serve on.
    EXPECT_EQ(receiver->StartFailure(), "");
    // Entry 3 is the TLS line when there are five. "served" has `active` there and must be active;
    // with `inactive` there, or with four lines, where entry 3 is the timer's, the server must not
    // be.
    EXPECT_EQ(receiver->IdTLSServer1().Active(), c.audit.size() == 5 && c.audit[3] == active);
    // The last audit line is written as the receiver ends, so the logs are read only after this.
    receiver.reset();
    std::vector<std::string> audit = LogTexts(dir / "audit.log");
    // Stops the case here if there is no log, since pop_back() on an empty vector is undefined.
    ASSERT_FALSE(audit.empty());
    audit.pop_back();  // "Exiting"
    EXPECT_EQ(audit, c.audit);
    EXPECT_EQ(LogTexts(dir / "error.log"), errors);
  }
}

// Sends the same two lines in each case, with another client certificate or other checks. Either
// both are stored and no error log appears, or nothing is stored and exactly one error line gives
// the reason.
TEST_F(TlsReceiverTest, ClientCertificatesByMode) {
  const std::string ca = "tls_ca=" + certs_->Path("ca.pem") + "\n";
  const std::string fingerprint = certs_->Device1Fingerprint();
  struct Case {
    const char* name;
    std::string settings;  // after [taldrum]'s TLS keys
    const char* client;    // certificate; "" for none
    std::string refusal;   // the error line; "" when the lines are stored
  };
  const std::string prefix = "TLSRead: 127.0.0.1:PORT: ";
  // A listed fingerprint admits a self-signed certificate in both modes, even beside a tls_ca that
  // did not sign it. A listed name does not replace the chain and date checks. The common name
  // counts only without a subjectAltName: `cnonly` (switch3.example.net) matches *.example.net,
  // while `wrongname` is refused although its common name router7 is listed, because its
  // alternative name is printer.example.org.
  const std::vector<Case> cases = {
      {"none: no certificate", "", "", ""},
      {"none: any certificate", "", "foreign", ""},
      {"ca: signed by tls_ca", "tls_verify=ca\n" + ca, "good", ""},
      {"ca: no certificate", "tls_verify=ca\n" + ca, "", prefix + "no client certificate"},
      {"ca: another CA", "tls_verify=ca\n" + ca, "foreign",
       prefix + "certificate refused: unable to get local issuer certificate "
                "(CN=router7.example.net)"},
      {"ca: expired", "tls_verify=ca\n" + ca, "expired",
       prefix + "certificate refused: certificate has expired (CN=router7.example.net)"},
      {"ca: self-signed", "tls_verify=ca\n" + ca, "device2",
       prefix + "certificate refused: self-signed certificate (CN=device2)"},
      {"ca: fingerprint listed",
       "tls_verify=ca\n" + ca + "[tls_peers]\n0=SHA256:" + fingerprint + "\n", "device1", ""},
      {"ca: fingerprints only, listed",
       "tls_verify=ca\n[tls_peers]\n0=sha256:" + fingerprint + "\n", "device1", ""},
      {"ca: fingerprints only, not listed",
       "tls_verify=ca\n[tls_peers]\n0=SHA256:" + fingerprint + "\n", "device2",
       prefix + "certificate not permitted: its fingerprint is not listed (CN=device2)"},
      {"ca: fingerprints only, CA-signed",
       "tls_verify=ca\n[tls_peers]\n0=SHA256:" + fingerprint + "\n", "good",
       prefix +
           "certificate not permitted: its fingerprint is not listed (CN=router7.example.net)"},
      {"name: listed", "tls_verify=name\n" + ca + "[tls_peers]\n0=router7.example.net\n", "good",
       ""},
      {"name: wildcard", "tls_verify=name\n" + ca + "[tls_peers]\n0=*.example.net\n", "good", ""},
      {"name: common name without SAN", "tls_verify=name\n" + ca + "[tls_peers]\n0=*.example.net\n",
       "cnonly", ""},
      {"name: SAN not listed, CN ignored",
       "tls_verify=name\n" + ca + "[tls_peers]\n0=router7\n0=*.example.net\n", "wrongname",
       prefix + "certificate not permitted (CN=router7)"},
      {"name: expired though listed", "tls_verify=name\n" + ca + "[tls_peers]\n0=*.example.net\n",
       "expired", prefix + "certificate refused: certificate has expired (CN=router7.example.net)"},
      {"name: another CA though listed",
       "tls_verify=name\n" + ca + "[tls_peers]\n0=*.example.net\n", "foreign",
       prefix + "certificate refused: unable to get local issuer certificate "
                "(CN=router7.example.net)"},
      {"name: no certificate", "tls_verify=name\n" + ca + "[tls_peers]\n0=*.example.net\n", "",
       prefix + "no client certificate"},
      {"name: fingerprint listed",
       "tls_verify=name\n" + ca + "[tls_peers]\n0=SHA256:" + fingerprint + "\n", "device1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old module must be gone before its folder is removed and before the next one binds the
    // same tls_port_.
    module_.reset();
    dir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(Start(TlsSettings(c.settings)).IdTLSServer1().Active())
        << testing::ReadFileBytes(*dir_ / "error.log");
    // Two framings in one stream: "<13>one" ends at the newline, while "5 " announces the five
    // bytes of "<13>2", which need no newline. Both are stored with \r\n.
    SClient("<13>one\n5 <13>2", c.client);
    if (c.refusal.empty()) {
      EXPECT_TRUE(PumpUntil(loop_, [&] { return Stored() == "<13>one\r\n<13>2\r\n"; })) << Stored();
      EXPECT_FALSE(testing::FileExists(*dir_ / "error.log")) << ReadFileBytes(*dir_ / "error.log");
    } else {
      // The refusal reaches the log only through the pumped loop, so the file's appearance is
      // awaited before its content is compared.
      EXPECT_TRUE(PumpUntil(loop_, [&] { return testing::FileExists(*dir_ / "error.log"); }));
      EXPECT_EQ(Errors(), std::vector<std::string>{c.refusal});
      EXPECT_EQ(Stored(), "");
    }
  }
}

TEST_F(TlsReceiverTest, OldProtocolsAndPlainTextAreRefused) {
  ASSERT_TRUE(Start(TlsSettings()).IdTLSServer1().Active());
  // Security level 0 is for the client: at OpenSSL's usual level it may decline to offer TLS 1.1
  // itself, and the receiver's refusal would go untested.
  SClient("<13>old\n", "", "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return testing::FileExists(*dir_ / "error.log"); }));
  EXPECT_EQ(Errors(), std::vector<std::string>{
                          "TLSRead: 127.0.0.1:PORT: TLS handshake failed: unsupported protocol"});
  // Plain syslog on the TLS port is no handshake; within the second, its line is left unsaid.
  testing::TcpClient plain("127.0.0.1", tls_port_);
  ASSERT_TRUE(plain.Send("<13>plain text\n"));
  EXPECT_TRUE(plain.WaitClosedByPeer());
  EXPECT_EQ(Stored(), "");
}

TEST_F(TlsReceiverTest, AStalledHandshakeHoldsUpNoOtherAndIsClosedAtItsDeadline) {
  ASSERT_TRUE(Start(TlsSettings()).IdTLSServer1().Active());
  testing::TcpClient stalled("127.0.0.1", tls_port_);
  // Three of the five bytes of a TLS record header: the length is still to come, so the receiver
  // can only wait.
  ASSERT_TRUE(stalled.Send("\x16\x03\x01"));  // the start of a ClientHello, and then nothing
  SClient("<13>through\n");
  EXPECT_TRUE(PumpUntil(loop_, [&] { return Stored() == "<13>through\r\n"; }));
  // The stalled connection is the one left, and s_client's is gone. The closing at the deadline is
  // timed in the next test, where the deadline can be set to one second.
  EXPECT_EQ(module_->IdTLSServer1().Connections(), 1u);
}

// Builds the listener directly instead of a whole module, because handshake_time is set on the
// listener. Without the fixture it needs certificates of its own.
TEST(TlsListenerTest, AHandshakeNotDoneInTimeIsClosedWithOneLine) {
  auto owned = std::make_unique<Certificates>();
  Certificates* certs = owned.get();
  if (!certs->ok()) GTEST_SKIP() << "the openssl tool could not make the certificates";
  taldrum::TlsSettings settings;
  settings.cert_file = certs->Path("server.pem");
  settings.key_file = certs->Path("server.key");
  std::shared_ptr<TlsServer> server = TlsServer::Create(settings);
  EventLoop loop;
  // Declared before the listener, whose OnError refers to it, and so destroyed after it.
  std::vector<std::string> errors;
  TcpListener listener(loop, "TLSRead: ");
  // The lambda keeps its own reference to the server, which thus lives as long as the listener can
  // ask for sessions.
  listener.new_session = [server] { return server->NewSession(); };
  listener.handshake_time = std::chrono::seconds(1);
  listener.DefaultPort = FreeTcpPort();
  listener.OnError = [&](const std::string& line) { errors.push_back(WithoutPort(line)); };
  listener.SetActive(true);
  testing::TcpClient silent("127.0.0.1", listener.DefaultPort);
  // Read after the client has connected, when the listener's second may already be running; hence
  // the lower bound of 900 ms and not 1000.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitClosedByPeer(std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The peer may see the close a moment before the listener's thread has counted it.
  EXPECT_TRUE(PumpUntil(loop, [&] { return !errors.empty() && listener.Connections() == 0; }));
  EXPECT_EQ(errors,
            std::vector<std::string>{"TLSRead: 127.0.0.1:PORT: TLS handshake not done within 1 s"});
  listener.SetActive(false);
}

TEST_F(TlsReceiverTest, ManyConnectionsAtOnceAndStopLosesNothingDelivered) {
  // The most connections the receiver takes at once: all of these must get in, and one more must
  // fail.
  constexpr int kConnections = 1024;
  ASSERT_TRUE(Start(TlsSettings("tcp_per_sender=0\n")).IdTLSServer1().Active());
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<TlsClient>(tls_port_));
  }
  // A client's handshake can be finished a moment before the receiver has counted the connection,
  // so the full count is awaited before the extra client tries.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return module_->IdTLSServer1().Connections() == size_t{kConnections}; }));
  // The last one in is one too many.
  EXPECT_THROW(TlsClient extra(tls_port_), std::runtime_error);
  for (int i = 0; i < kConnections; ++i) {
    const std::string text = "<13>m" + std::to_string(i);
    // Octet-counted framing: "<13>m7" is sent as "6 <13>m7" and "<13>m1023" as "9 <13>m1023".
    ASSERT_TRUE(clients[i]->Send(std::to_string(text.size()) + " " + text));
  }
  // Only the peer's system has to hold the bytes. loop_ is not pumped after this, so what is still
  // on its way must be stored by the module's own stop.
  for (auto& client : clients) ASSERT_TRUE(client->WaitDelivered());
  // Stopped without one more hand-over: what had arrived is stored at the stop.
  module_.reset();
  // A set, since the order between connections is open. Each text is different, so a lost line
  // leaves fewer than 1024 entries.
  std::set<std::string> lines;
  const std::string file = Stored();
  size_t begin = 0;
  // Cuts the file at each \r\n: for "<13>m0\r\n" `end` is 6 and the next line begins at 8. A tail
  // without \r\n is not counted.
  for (size_t end; (end = file.find("\r\n", begin)) != std::string::npos; begin = end + 2) {
    lines.insert(file.substr(begin, end - begin));
  }
  EXPECT_EQ(lines.size(), size_t{kConnections});
  EXPECT_TRUE(lines.count("<13>m0") && lines.count("<13>m1023"));
}

TEST_F(TlsReceiverTest, ReloadHandsTheSocketOnAndLosesNothing) {
  Start(TlsSettings());
  TlsClient before(tls_port_);
  ASSERT_TRUE(before.Send("<13>before\n"));
  ASSERT_TRUE(before.WaitDelivered());
  // Called while the line just delivered may still be unread or waiting for a hand-over; the old
  // module must store it when it ends, though its listening socket has moved on.
  ListeningSockets sockets = module_->HandOnSockets();
  ASSERT_TRUE(sockets.tls);
  EXPECT_EQ(sockets.tls_port, tls_port_);
  // `sockets` keeps the listening socket open, so the port still takes connections while no module
  // exists.
  module_.reset();
  EXPECT_EQ(Stored(), "<13>before\r\n");
  // A client that connects in between waits in the socket for the next module's handshake.
  std::unique_ptr<TlsClient> between;
  // On a thread of its own because the constructor blocks: the system completes the TCP
  // connection, but the handshake waits for the module made below. On this thread it would wait
  // forever.
  std::thread connecting([&] { between = std::make_unique<TlsClient>(tls_port_); });
  WriteFileBytes(*dir_ / "taldrum.ini", TlsSettings());
  ReceiverEnvironment environment;
  environment.directory = dir_->path();
  environment.main_thread = &loop_;
  environment.locale = LocaleValues();
  // Start() passes no sockets, so the module is made by hand here, in the same folder, where the
  // new lines follow the old ones.
  module_ = std::make_unique<TDataModule_Main>(std::move(environment), std::move(sockets));
  // `between` belongs to the other thread until this returns.
  connecting.join();
  ASSERT_TRUE(between);
  ASSERT_TRUE(between->Send("<13>between\n"));
  EXPECT_TRUE(PumpUntil(loop_, [&] { return Stored() == "<13>before\r\n<13>between\r\n"; }));
}

// --- rsyslog as a TLS forwarder ---

class Rsyslog {
 public:
  /// Starts rsyslogd with `config` in `dir`; pid() is 0 when it could not start.
  Rsyslog(const TempDir& dir, const std::string& config) {
    WriteFileBytes(dir / "rsyslog.conf", config);
    // The paths are built before the fork because the receiver's threads may be running: in the
    // child of a process with several threads, allocating memory could hang.
    const std::string conf = dir / "rsyslog.conf";
    const std::string pidfile = dir / "rsyslog.pid";
    pid_ = ::fork();
    // -n keeps rsyslogd in the foreground, so pid_ is the daemon itself and the destructor's
    // signal reaches it. If exec fails, _exit ends the child without running the test program's
    // own exit handlers.
    if (pid_ == 0) {
      ::execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pidfile.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Rsyslog() {
    // kill() with 0 or -1 would signal a whole group of processes instead of one child.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

TEST_F(TlsReceiverTest, RsyslogForwardsOverTlsInAnonAndCertvalidModes) {
  if (::access("/usr/sbin/rsyslogd", X_OK) != 0) GTEST_SKIP() << "rsyslogd is not installed";
  if (!testing::FileExists("/usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_ossl.so")) {
    GTEST_SKIP() << "rsyslog-openssl (lmnsd_ossl) is not installed";
  }
  constexpr int kMessages = 200;
  struct Case {
    const char* mode;
    std::string taldrum;  // Taldrum's checks of the client
  };
  // `mode` is how rsyslog checks the receiver's certificate. In the second case both ends check:
  // rsyslog against ca.pem, and the receiver by tls_verify=ca, which good.pem passes as it is
  // signed by the same CA.
  const std::vector<Case> cases = {
      {"anon", ""},
      {"x509/certvalid", "tls_verify=ca\ntls_ca=" + certs_->Path("ca.pem") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    module_.reset();
    dir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(Start(TlsSettings(c.taldrum)).IdTLSServer1().Active());
    const int udp = FreeUdpPort();
    ::mkdir((*dir_ / "work").c_str(), 0700);
    // rsyslog takes datagrams on loopback and forwards each over TLS. The template is %rawmsg%
    // alone, so a message arrives as it was sent, without a header added by rsyslog.
    const std::string config =
        "global(workDirectory=\"" + (*dir_ / "work") +
        "\"\n"
        "  DefaultNetstreamDriverCAFile=\"" +
        certs_->Path("ca.pem") +
        "\"\n"
        "  DefaultNetstreamDriverCertFile=\"" +
        certs_->Path("good.pem") +
        "\"\n"
        "  DefaultNetstreamDriverKeyFile=\"" +
        certs_->Path("good.key") +
        "\")\n"
        "module(load=\"imudp\")\n"
        "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
        std::to_string(udp) +
        "\")\n"
        "template(name=\"bare\" type=\"string\" string=\"%rawmsg%\")\n"
        "action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" +
        std::to_string(tls_port_) +
        "\" protocol=\"tcp\" TCP_Framing=\"octet-counted\" template=\"bare\"\n"
        "  StreamDriver=\"ossl\" StreamDriverMode=\"1\" StreamDriverAuthMode=\"" +
        c.mode + "\")\n";
    Rsyslog rsyslog(*dir_, config);
    ASSERT_GT(rsyslog.pid(), 0);
    // imudp listens once rsyslog is up: probes until one comes through.
    ASSERT_TRUE(PumpUntil(
        loop_,
        [&] {
          // A datagram sent before rsyslog listens is lost, so the probe is repeated. Several may
          // come through, which is why the checks search the file instead of comparing it whole.
          testing::SendDatagram("127.0.0.1", udp, "<13>probe");
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return Stored().find("probe") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << ReadFileBytes(*dir_ / "error.log");
    for (int i = 0; i < kMessages; ++i) {
      testing::SendDatagram("127.0.0.1", udp, "<13>numbered " + std::to_string(i));
      // UDP has no flow control, so a pause after every 20 messages (i = 19, 39, ...) gives
      // rsyslog time to empty its socket buffer.
      if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto all_arrived = [&] {
      const std::string file = Stored();
      for (int i = 0; i < kMessages; ++i) {
        // The \r\n belongs to the search: without it "numbered 1" would also be found in "numbered
        // 10".
        if (file.find("numbered " + std::to_string(i) + "\r\n") == std::string::npos) return false;
      }
      return true;
    };
    EXPECT_TRUE(PumpUntil(loop_, all_arrived, std::chrono::seconds(20)));
    EXPECT_FALSE(testing::FileExists(*dir_ / "error.log")) << ReadFileBytes(*dir_ / "error.log");
  }
}

}  // namespace
}  // namespace taldrum
