// TLS forwarding against a real `openssl s_server`, with certificates the openssl tool makes for
// the test: the right ones are taken, a server the CA did not sign or one that names another host
// is refused with a clear line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/taldrum_main.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using namespace std::chrono_literals;
using testing::FreeTcpPort;
using testing::LogTexts;
using testing::PumpUntil;
using testing::ReadFileBytes;
using testing::TcpClient;
using testing::TempDir;
using testing::WriteFileBytes;

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// `openssl s_server` on a free port, writing what it decrypts to a file; stopped when it goes.
class TlsServer {
 public:
  TlsServer(const std::string& folder, const std::string& cert, const std::string& key)
      : port_(FreeTcpPort()), out_(folder + "s_server.out") {
    int input[2];
    if (::pipe(input) != 0) return;
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Its input stays open (and silent): at the end of its input s_server would end the session.
      if (out < 0 || ::dup2(input[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        ::_exit(126);
      }
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", port.c_str(), "-cert",
               cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    input_ = input[1];
    // It listens once it has read its certificate: a moment.
    for (int i = 0; i < 200; ++i) {
      if (::system(("ss -Hltn 'sport = :" + port + "' | grep -q .").c_str()) == 0) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
  }
  int port() const { return port_; }
  std::string Received() const { return ReadFileBytes(out_); }

 private:
  int port_;
  std::string out_;
  pid_t pid_ = -1;
  int input_ = -1;
};

class ForwardTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Shell("openssl version")) GTEST_SKIP() << "the openssl tool is not installed";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const auto make_ca = [&](const std::string& name) {
      return Shell("openssl req -x509" + ec + "-keyout " + (certs_ / name) + ".key -out " +
                   (certs_ / name) + ".pem -days 2 -subj /CN=" + name);
    };
    // A server certificate signed by `ca`, naming `san`.
    const auto make_server = [&](const std::string& name, const std::string& ca,
                                 const std::string& san) {
      WriteFileBytes(certs_ / name + ".ext", "subjectAltName=" + san + "\n");
      return Shell("openssl req" + ec + "-keyout " + (certs_ / name) + ".key -out " +
                   (certs_ / name) + ".csr -subj /CN=" + name) &&
             Shell("openssl x509 -req -in " + (certs_ / name) + ".csr -CA " + (certs_ / ca) +
                   ".pem -CAkey " + (certs_ / ca) + ".key -CAcreateserial -days 2 -out " +
                   (certs_ / name) + ".pem -extfile " + (certs_ / name) + ".ext");
    };
    ASSERT_TRUE(make_ca("ca") && make_ca("other-ca"));
    ASSERT_TRUE(make_server("good", "ca", "IP:127.0.0.1"));
    ASSERT_TRUE(make_server("stranger", "other-ca", "IP:127.0.0.1"));
    ASSERT_TRUE(make_server("elsewhere", "ca", "DNS:central.example"));
  }

  /// Starts a receiver forwarding to `server` over TLS with `more` settings, sends `count`
  /// messages over TCP and pumps until `done` holds; then stops it.
  void Forward(TlsServer& server, const std::string& more, int count,
               const std::function<bool()>& done) {
    TempDir dir;
    const int tcp_port = FreeTcpPort();
    WriteFileBytes(dir / "taldrum.ini",
                   "[taldrum]\nport=0\ntcp_port=" + std::to_string(tcp_port) +
                       "\nfile_name_format='m.txt'\nforward_to=tls://127.0.0.1:" +
                       std::to_string(server.port()) + "\nforward_ca=" + (certs_ / "ca.pem") +
                       "\n" + more);
    ReceiverEnvironment environment;
    environment.directory = dir.path();
    environment.main_thread = &loop_;
    error_log_ = dir / "error.log";
    auto module = std::make_unique<TDataModule_Main>(std::move(environment));
    {
      TcpClient client("127.0.0.1", tcp_port);
      std::string bytes;
      for (int n = 0; n < count; ++n) bytes += "<13>tls " + std::to_string(n) + "\n";
      client.Send(bytes);
      client.WaitDelivered();
    }
    EXPECT_TRUE(PumpUntil(loop_, [&] {
      loop_.Wake();
      std::this_thread::sleep_for(20ms);
      return done();
    }));
    module.reset();
    errors_ = LogTexts(dir / "error.log");
    audit_ = LogTexts(dir / "audit.log");
  }

  // Walks the octet-counted frames, so that a message's number is never read into the next
  // frame's length; a frame cut short by the end ends the count.
  static size_t Distinct(const std::string& text) {
    std::set<std::string> seen;
    size_t at = 0;
    while (at < text.size()) {
      const size_t space = text.find(' ', at);
      if (space == std::string::npos) break;
      const size_t length = std::strtoul(text.c_str() + at, nullptr, 10);
      if (space + 1 + length > text.size()) break;
      const std::string message = text.substr(space + 1, length);
      if (message.starts_with("<13>tls ")) seen.insert(message.substr(8));
      at = space + 1 + length;
    }
    return seen.size();
  }

  TempDir certs_;
  EventLoop loop_;
  std::string error_log_;  // the running receiver's
  std::vector<std::string> errors_;
  std::vector<std::string> audit_;
};

TEST_F(ForwardTlsTest, ACertifiedServerGetsEveryMessageInFrames) {
  TlsServer server(certs_.path(), certs_ / "good.pem", certs_ / "good.key");
  Forward(server, "", 2000, [&] { return Distinct(server.Received()) == 2000; });
  EXPECT_EQ(Distinct(server.Received()), 2000u);
  EXPECT_TRUE(server.Received().starts_with("9 <13>tls 09 <13>tls 19 <13>tls 2"));
  EXPECT_EQ(errors_, std::vector<std::string>());
  const std::string target = "tls://127.0.0.1:" + std::to_string(server.port());
  EXPECT_NE(std::find(audit_.begin(), audit_.end(), "Forward to " + target), audit_.end());
}

TEST_F(ForwardTlsTest, WithoutTheNameCheckAServerNamingAnotherHostIsTaken) {
  TlsServer server(certs_.path(), certs_ / "elsewhere.pem", certs_ / "elsewhere.key");
  Forward(server, "forward_verify=none\n", 100, [&] { return Distinct(server.Received()) == 100; });
  EXPECT_EQ(Distinct(server.Received()), 100u);
  EXPECT_EQ(errors_, std::vector<std::string>());
}

TEST_F(ForwardTlsTest, AServerThatFailsTheChecksIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    const char* cert;
    std::string more;
    std::string reason;  // the line's end after the target
  };
  const std::vector<Case> cases = {
      {"signed by another CA", "stranger", "",
       "TLS: certificate verify failed: unable to get local issuer certificate"},
      {"another host's name", "elsewhere", "",
       "TLS: certificate verify failed: IP address mismatch"},
      {"another CA, the name check off", "stranger", "forward_verify=none\n",
       "TLS: certificate verify failed: unable to get local issuer certificate"},
      {"a missing CA file", "good", "forward_ca=" + (certs_ / "none.pem") + "\n",
       "TLS: cannot read forward_ca \"" + (certs_ / "none.pem") + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(certs_.path(), certs_ / (std::string(c.cert) + ".pem"),
                     certs_ / (std::string(c.cert) + ".key"));
    const std::string prefix =
        "Forward: cannot connect to tls://127.0.0.1:" + std::to_string(server.port()) + ": ";
    Forward(server, c.more, 3, [&] { return !LogTexts(error_log_).empty(); });
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_TRUE(errors_[0].starts_with(prefix + c.reason)) << errors_[0];
    EXPECT_EQ(Distinct(server.Received()), 0u);
  }
}

}  // namespace
}  // namespace taldrum
