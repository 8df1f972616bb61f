// Forwarding end to end: the receiver module with real settings and files takes messages over
// TCP on loopback and forwards them to a real rsyslog that the test starts, stops and restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/forward_queue.h"
#include "core/forwarder.h"
#include "core/taldrum_main.h"
#include "testing/central_syslog-posix.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using namespace std::chrono_literals;
using testing::CentralSyslog;
using testing::FreeTcpPort;
using testing::LogTexts;
using testing::PumpUntil;
using testing::ReadFileBytes;
using testing::TcpClient;
using testing::TempDir;
using testing::WriteFileBytes;

// Accepted texts must come back from Text() exactly as written. The refused ones pin the rules: a
// host and a port from 1 to 65535 are needed, the scheme is required and in lower case, and square
// brackets go round an IPv6 address, not an IPv4 one.
TEST(ForwardTargetTest, ReadsTheThreeSchemesAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* parsed;  // Text() of the result, or "" when refused
  };
  const std::vector<Case> cases = {
      {"tcp://10.0.0.5:514", "tcp://10.0.0.5:514"},
      {"udp://central.example:1514", "udp://central.example:1514"},
      {"tls://[2001:db8::5]:6514", "tls://[2001:db8::5]:6514"},
      {"tcp://10.0.0.5", ""},
      {"tcp://:514", ""},
      {"tcp://10.0.0.5:0", ""},
      {"tcp://10.0.0.5:65536", ""},
      {"tcp://10.0.0.5:51x", ""},
      {"http://10.0.0.5:514", ""},
      {"TCP://10.0.0.5:514", ""},
      {"10.0.0.5:514", ""},
      {"tcp://2001:db8::5:514", ""},
      {"tcp://[2001:db8::5:514", ""},
      {"tcp://[10.0.0.5]:514", ""},
      {"tcp://user@host/x:514", ""},
  };
  for (const Case& c : cases) {
    const std::optional<ForwardTarget> target = ParseForwardTarget(c.text);
    EXPECT_EQ(target ? target->Text() : "", c.parsed) << c.text;
  }
}

/// The receiver in a folder of its own, fed over TCP, and the central rsyslog.
class ForwardTest : public ::testing::Test {
 protected:
  // With no rsyslogd the skip also keeps the test body from running, so central_ may stay null.
  // Otherwise the server is only set up here; a test calls Start() when it wants it to be
  // reachable.
  void SetUp() override {
    if (CentralSyslog::Program().empty()) {
      GTEST_SKIP() << "rsyslogd is not installed (scripts/install-deps.sh installs it): "
                      "forwarding to a central server is not tested";
    }
    central_ = std::make_unique<CentralSyslog>(central_dir_.path());
  }
  // The module goes first: its forward_state callback appends to states_, which is declared after
  // module_ and so would be destroyed before it.
  void TearDown() override { module_.reset(); }

  /// Starts the receiver with TCP intake and `forward_to` (and any further [taldrum] lines).
  void StartReceiver(const std::string& forward_to, const std::string& more = "") {
    // The quotes make "m.txt" a fixed name; unquoted, "m" and "t" would be read as fields. Port 0
    // leaves UDP intake off, so messages come in over TCP alone.
    WriteFileBytes(dir_ / "taldrum.ini",
                   "[taldrum]\nport=0\ntcp_port=" + std::to_string(tcp_port_) +
                       "\nfile_name_format='m.txt'\nforward_to=" + forward_to + "\n" + more);
    ReceiverEnvironment environment;
    environment.directory = dir_.path();
    environment.main_thread = &loop_;
    environment.forward_state = [this](const std::string& state) { states_.push_back(state); };
    module_ = std::make_unique<TDataModule_Main>(std::move(environment));
    ASSERT_EQ(module_->StartFailure(), "");
    ASSERT_NE(module_->Forwarding(), nullptr);
  }

  // Usable before the server is started, which the tests with a server that is down at first rely
  // on.
  std::string Tcp() const { return "tcp://127.0.0.1:" + std::to_string(central_->tcp_port()); }

  // The newline ends a message on the TCP stream. Padding goes before "msg " so that the number
  // stays right behind it: Line(7, 3) gives "<13>xxxmsg 7".
  static std::string Line(long n, size_t padding = 0) {
    return "<13>" + std::string(padding, 'x') + "msg " + std::to_string(n) + "\n";
  }

  /// Sends messages first..last-1 over one connection, in chunks of `chunk`, calling `between`
  /// after each chunk. Runs on its own thread while the main thread pumps.
  void SendRange(long first, long last, size_t padding = 0, long chunk = 1000,
                 const std::function<void(long sent)>& between = nullptr) {
    // Cleared before the thread starts, or JoinSender could see the value left by an earlier
    // range.
    sender_done_ = false;
    // Captures copies, as SendRange returns while the thread still runs. `between` is called on
    // this thread, not on the main one.
    sender_ = std::thread([=, this] {
      TcpClient client("127.0.0.1", tcp_port_);
      for (long n = first; n < last; n += chunk) {
        std::string bytes;
        // The last chunk may be shorter: 250 messages in chunks of 100 go out as 100, 100 and 50.
        for (long i = n; i < std::min(last, n + chunk); ++i) bytes += Line(i, padding);
        if (!client.Send(bytes)) break;
        if (between) between(std::min(last, n + chunk) - first);
      }
      client.WaitDelivered();
      // Set before the wake-up, so that the pump finds it when it checks its condition again.
      sender_done_ = true;
      loop_.Wake();
    });
  }

  // Pumps first and joins afterwards: the receiver has loop_ as its main thread, and a bare join
  // would keep this thread from running it.
  void JoinSender() {
    EXPECT_TRUE(PumpUntil(
        loop_, [&] { return sender_done_.load(); }, 60s));
    sender_.join();
  }

  size_t LocalLines() const {
    const std::string text = ReadFileBytes(dir_ / "m.txt");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  /// Pumps until every number of [first, last) arrived at the central server; the other
  /// conditions of the test show in the expectations after it.
  bool PumpUntilCentralHas(long first, long last, std::chrono::seconds timeout = 60s) {
    auto looked = std::chrono::steady_clock::now();
    // Only presence counts here; duplicates do not hold it up. Once this is set, the server's file
    // is not read again.
    bool complete = false;
    return PumpUntil(
        loop_,
        [&] {
          loop_.Wake();  // the pump looks again even when nothing arrives
          std::this_thread::sleep_for(5ms);
          // Reading the server's whole file is the costly part: five times a second is enough.
          if (complete || std::chrono::steady_clock::now() - looked < 200ms) return complete;
          looked = std::chrono::steady_clock::now();
          const std::map<long, int> numbers = central_->Numbers();
          for (long n = first; n < last; ++n) {
            if (!numbers.contains(n)) return false;
          }
          complete = true;
          return true;
        },
        timeout);
  }

  // Matches the start only, since some lines end in text the test cannot know, such as the reason
  // a connection was lost.
  bool LogHas(const std::string& log, const std::string& prefix) const {
    const std::vector<std::string> lines = LogTexts(dir_ / log);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }

  TempDir dir_;
  TempDir central_dir_;
  // Declared before module_, which is given a pointer to it, so that it is destroyed later.
  EventLoop loop_;
  std::unique_ptr<CentralSyslog> central_;
  std::unique_ptr<TDataModule_Main> module_;
  int tcp_port_ = FreeTcpPort();
  std::thread sender_;
  std::atomic<bool> sender_done_{false};
  std::vector<std::string> states_;  // what the window would show, in order
};

TEST_F(ForwardTest, TcpForwardsEveryMessageOnceInArrivalOrder) {
  central_->Start();
  StartReceiver(Tcp());
  constexpr long kCount = 100000;
  SendRange(0, kCount);
  JoinSender();
  ASSERT_TRUE(PumpUntilCentralHas(0, kCount));
  const std::map<long, int> numbers = central_->Numbers();
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(std::all_of(numbers.begin(), numbers.end(), [](auto& n) { return n.second == 1; }));
  // The bytes as received, in the order they arrived.
  const std::string received = central_->Received();
  EXPECT_TRUE(received.starts_with("<13>msg 0\n<13>msg 1\n<13>msg 2\n"));
  long last = -1;
  size_t at = 0;
  bool ordered = true;
  while ((at = received.find("msg ", at)) != std::string::npos) {
    const long n = std::strtol(received.c_str() + at + 4, nullptr, 10);
    // Starting from last = -1, the first number must be 0 and each later one exactly one higher; a
    // gap or a swap keeps `ordered` false from then on.
    ordered = ordered && n == last + 1;
    last = n;
    at += 4;
  }
  EXPECT_TRUE(ordered);
  EXPECT_EQ(module_->Forwarding()->Resent(), 0u);
  // Destroyed before the logs are read, so that the closing "Exiting" line is in audit.log.
  module_.reset();
  EXPECT_EQ(states_, (std::vector<std::string>{"connecting", "connected"}));
  const std::vector<std::string> audit = LogTexts(dir_ / "audit.log");
  const std::string tcp_line = "Syslog port = TCP " + std::to_string(tcp_port_) + ", active";
  const auto port_line = std::find(audit.begin(), audit.end(), tcp_line);
  ASSERT_NE(port_line, audit.end());
  EXPECT_EQ(*(port_line + 1), "Forward to " + Tcp());
  const std::string where = "127.0.0.1:" + std::to_string(central_->tcp_port());
  EXPECT_NE(
      std::find(audit.begin(), audit.end(), "Forward: connected to " + Tcp() + " (" + where + ")"),
      audit.end());
  EXPECT_EQ(audit.back(), "Exiting");
  EXPECT_EQ(LogTexts(dir_ / "error.log"), std::vector<std::string>());
}

TEST_F(ForwardTest, ServerAwayForTenSecondsInASteadyStreamMissesNothing) {
  central_->Start();
  StartReceiver(Tcp());
  // 20,000 messages a second for 16 seconds; the server is away from the 3rd to the 13th.
  constexpr long kRate = 20000;
  constexpr long kCount = 16 * kRate;
  // Must divide the counts compared with below: 60,000 and 260,000 are multiples of 200, so the
  // equality tests hit them. With chunks of 700 the server would never stop.
  constexpr long kChunk = 200;
  const auto begin = std::chrono::steady_clock::now();
  SendRange(0, kCount, 0, kChunk, [&](long sent) {
    if (sent == 3 * kRate) central_->Stop();
    if (sent == 13 * kRate) central_->Start();
    // Deadlines are measured from `begin`, so time lost in Stop or Start is caught up: 200
    // messages are due after 10 ms, 60,000 after three seconds.
    std::this_thread::sleep_until(begin + sent * 1000000us / kRate);
  });
  JoinSender();
  const bool all = PumpUntilCentralHas(0, kCount, 90s);
  const std::map<long, int> numbers = central_->Numbers();
  if (!all) {
    // Which went missing says whether they were lost in flight or never sent.
    std::vector<long> missing;
    for (long n = 0; n < kCount; ++n) {
      if (!numbers.contains(n)) missing.push_back(n);
    }
    ADD_FAILURE() << missing.size() << " missing, from " << missing.front() << " to "
                  << missing.back() << "; sent again " << module_->Forwarding()->Resent();
    return;
  }
  uint64_t duplicates = 0;
  for (const auto& [n, times] : numbers) duplicates += static_cast<uint64_t>(times - 1);
  const uint64_t resent = module_->Forwarding()->Resent();
  // What is sent again need not have arrived the first time, so the duplicates may be fewer than
  // the resent messages but not more.
  EXPECT_LE(duplicates, resent);
  std::cout << "duplicates " << duplicates << ", sent again " << resent << "\n";
  module_.reset();
  EXPECT_EQ(LocalLines(), static_cast<size_t>(kCount));
  EXPECT_TRUE(LogHas("error.log", "Forward: connection to " + Tcp() + " lost: "));
  EXPECT_TRUE(LogHas("error.log", "Forward: cannot connect to " + Tcp() + ": Connection refused"));
  EXPECT_TRUE(LogHas("audit.log", "Forward: queue draining"));
  EXPECT_TRUE(LogHas("audit.log", "Forward: queue empty"));
  for (const char* state : {"cannot connect", "queue draining"}) {
    EXPECT_NE(std::find(states_.begin(), states_.end(), state), states_.end()) << state;
  }
  EXPECT_EQ(states_.back(), "connected");
  // One line per change of state, not per message or per attempt.
  EXPECT_LT(LogTexts(dir_ / "error.log").size(), 5u);
}

TEST_F(ForwardTest, TheQueueSurvivesARestartWhileTheServerIsDown) {
  StartReceiver(Tcp());
  SendRange(0, 5000);
  JoinSender();
  // Waits until a connection attempt has failed, so that the messages are known to be held back
  // when the receiver closes.
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    return LogHas("error.log", "Forward: cannot connect to " + Tcp() + ": Connection refused");
  }));
  module_.reset();
  EXPECT_EQ(LocalLines(), 5000u);
  // A crash in the middle of a later write leaves a record cut short at the end.
  std::string segment;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "forward-queue")) {
    if (entry.path().extension() == ".fwq") segment = entry.path().string();
  }
  ASSERT_NE(segment, "");
  // The length is given because the text holds zero bytes; without it the string would end after
  // the first of its 7 bytes. The receiver is closed at this point, so it does not write to the
  // segment meanwhile.
  WriteFileBytes(segment, ReadFileBytes(segment) + std::string("\x40\0\0\0abc", 7));

  central_->Start();
  StartReceiver(Tcp());
  ASSERT_TRUE(PumpUntilCentralHas(0, 5000));
  // The server can have the messages before the receiver logs that its queue is empty, so this is
  // waited for separately.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return LogHas("audit.log", "Forward: queue empty"); }));
  const std::map<long, int> numbers = central_->Numbers();
  EXPECT_EQ(numbers.size(), 5000u);
  EXPECT_TRUE(std::all_of(numbers.begin(), numbers.end(), [](auto& n) { return n.second == 1; }));
  EXPECT_TRUE(LogHas("error.log", "Forward: queue file \"" +
                                      std::filesystem::path(segment).filename().string() +
                                      "\": record cut short at byte "));
  EXPECT_TRUE(LogHas("audit.log", "Forward: queue draining"));
}

TEST_F(ForwardTest, AFullQueueCountsWhatItLeavesOutAndTheFilesKeepEverything) {
  StartReceiver(Tcp(), "forward_queue_mb=1\n");
  constexpr long kCount = 3000;
  // With 1,000 bytes of padding each, 3,000 messages come to about 3 MB, three times what the
  // queue may hold.
  SendRange(0, kCount, 1000, 100);
  JoinSender();
  // Waits for the intake to finish before reading NotQueued, whose count grows while messages come
  // in.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return LocalLines() == kCount; }));
  const uint64_t left_out = module_->Forwarding()->NotQueued();
  EXPECT_GT(left_out, 1000u);
  EXPECT_LT(left_out, 3000u);
  central_->Start();
  // A full queue refuses new messages and keeps the old ones: with 2,000 left out, numbers 0 to
  // 999 must arrive.
  ASSERT_TRUE(PumpUntilCentralHas(0, static_cast<long>(kCount - left_out)));
  module_.reset();
  EXPECT_EQ(central_->Numbers().size(), kCount - left_out);
  uint64_t reported = 0;
  // The count may be spread over several lines, and together they must give the total; sscanf
  // returns 1 only where a number follows "Forward: ".
  for (const std::string& line : LogTexts(dir_ / "error.log")) {
    unsigned long long n = 0;
    if (std::sscanf(line.c_str(), "Forward: %llu messages not queued: queue full", &n) == 1) {
      reported += n;
    }
  }
  EXPECT_EQ(reported, left_out);
}

TEST_F(ForwardTest, UdpSendsOneDatagramPerMessage) {
  // Must be up first: UDP does not tell the sender that a datagram was missed, so early ones would
  // be lost.
  central_->Start();
  StartReceiver("udp://127.0.0.1:" + std::to_string(central_->udp_port()));
  // A message with a line break stays one message: rsyslog writes it as "#012".
  SendRange(0, 200, 0, 20, [](long) { std::this_thread::sleep_for(5ms); });
  JoinSender();
  ASSERT_TRUE(PumpUntilCentralHas(0, 200));
  EXPECT_EQ(central_->Numbers().size(), 200u);
}

TEST(ForwardSettingsTest, WithoutAValidForwardToNothingOfForwardingExists) {
  struct Case {
    const char* name;
    const char* settings;
    std::vector<std::string> errors;
  };
  // A missing or empty key is silent; a malformed one logs one error, and the receiver still runs.
  const std::vector<Case> cases = {
      {"no key", "", {}},
      {"empty", "forward_to=\n", {}},
      {"no port",
       "forward_to=tcp://10.0.0.5\n",
       {"Create: forward_to: \"tcp://10.0.0.5\" is no udp://, tcp:// or tls:// host:port; not "
        "forwarding"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EventLoop loop;
    WriteFileBytes(dir / "taldrum.ini",
                   std::string("[taldrum]\nport=0\nfile_name_format='m.txt'\n") + c.settings);
    ReceiverEnvironment environment;
    environment.directory = dir.path();
    environment.main_thread = &loop;
    {
      // The block ends the module's life before the logs are checked, so "Exiting" is already
      // written.
      TDataModule_Main module(std::move(environment));
      EXPECT_EQ(module.Forwarding(), nullptr) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "forward-queue")) << c.name;
    EXPECT_EQ(LogTexts(dir / "audit.log"),
              (std::vector<std::string>{"Starting", "File format = 'm.txt'",
                                        "Syslog port = UDP 0, inactive",
                                        "File name change interval = 0 ms, inactive", "Exiting"}))
        << c.name;
    EXPECT_EQ(LogTexts(dir / "error.log"), c.errors) << c.name;
  }
}

}  // namespace
}  // namespace taldrum

namespace taldrum {
namespace {

TEST(ForwardSettingsTest, AQueueFolderThatCannotBeMadeLeavesTheReceiverRunningWithoutForwarding) {
  testing::TempDir dir;
  EventLoop loop;
  // A plain file by that name makes creating the folder fail.
  testing::WriteFileBytes(dir / "forward-queue", "a file where the folder would go");
  testing::WriteFileBytes(dir / "taldrum.ini",
                          "[taldrum]\nport=0\nfile_name_format='m.txt'\nforward_to=tcp://"
                          "127.0.0.1:9\n");
  ReceiverEnvironment environment;
  environment.directory = dir.path();
  environment.main_thread = &loop;
  {
    TDataModule_Main module(std::move(environment));
    EXPECT_EQ(module.Forwarding(), nullptr);
    module.ProcessMessage("127.0.0.1", "<13>kept all the same");
  }
  EXPECT_EQ(testing::LogTexts(dir / "error.log"),
            (std::vector<std::string>{"Create: Forward: Cannot create folder \"" + dir.path() +
                                      "forward-queue\""}));
  // The local file ends the message with CR LF, which the input did not have.
  EXPECT_EQ(testing::ReadFileBytes(dir / "m.txt"), "<13>kept all the same\r\n");
}

}  // namespace
}  // namespace taldrum
