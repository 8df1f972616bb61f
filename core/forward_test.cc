// Forwarding to a receiver outside this process, on both platforms: the Windows build under Wine
// forwards to a native Linux rsyslog that scripts/test-windows.sh starts. The receiver's port and
// the file it writes each message to, one a line, come from TALDRUM_FORWARD_TCP_PORT and
// TALDRUM_FORWARD_RECEIVED; without them the test is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
using testing::LogTexts;
using testing::PumpUntil;
using testing::ReadFileBytes;
using testing::TcpClient;
using testing::TempDir;
using testing::WriteFileBytes;

// How many distinct "fwd <n>" numbers below `count` the file holds.
size_t Distinct(const std::string& text, long count) {
  std::set<long> seen;
  for (size_t at = 0; (at = text.find("fwd ", at)) != std::string::npos; at += 4) {
    const long n = std::strtol(text.c_str() + at + 4, nullptr, 10);
    if (n >= 0 && n < count) seen.insert(n);
  }
  return seen.size();
}

TEST(ForwardOutsideTest, TcpReachesAReceiverOfAnotherProcess) {
  const char* port = std::getenv("TALDRUM_FORWARD_TCP_PORT");
  const char* received = std::getenv("TALDRUM_FORWARD_RECEIVED");
  if (port == nullptr || received == nullptr) {
    GTEST_SKIP() << "TALDRUM_FORWARD_TCP_PORT and TALDRUM_FORWARD_RECEIVED not set "
                    "(scripts/test-windows.sh sets them for a Linux-side rsyslog)";
  }
  TempDir dir;
  EventLoop loop;
  const int tcp_port = testing::FreeTcpPort();
  WriteFileBytes(dir / "taldrum.ini",
                 "[taldrum]\nport=0\ntcp_port=" + std::to_string(tcp_port) +
                     "\nfile_name_format='m.txt'\nforward_to=tcp://127.0.0.1:" + port + "\n");
  ReceiverEnvironment environment;
  environment.directory = dir.path();
  environment.main_thread = &loop;
  auto module = std::make_unique<TDataModule_Main>(std::move(environment));
  ASSERT_NE(module->Forwarding(), nullptr);

  constexpr long kCount = 10000;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    TcpClient client("127.0.0.1", tcp_port);
    std::string bytes;
    for (long n = 0; n < kCount; ++n) bytes += "<13>fwd " + std::to_string(n) + "\n";
    client.Send(bytes);
    client.WaitDelivered();
    sent = true;
    loop.Wake();
  });
  const bool all = PumpUntil(
      loop,
      [&] {
        loop.Wake();
        std::this_thread::sleep_for(20ms);
        return sent && Distinct(ReadFileBytes(received), kCount) == static_cast<size_t>(kCount);
      },
      120s);
  sender.join();
  module.reset();
  EXPECT_TRUE(all) << Distinct(ReadFileBytes(received), kCount) << " of " << kCount;
  const std::vector<std::string> audit = LogTexts(dir / "audit.log");
  EXPECT_NE(
      std::find(audit.begin(), audit.end(), std::string("Forward to tcp://127.0.0.1:") + port),
      audit.end());
  EXPECT_EQ(LogTexts(dir / "error.log"), std::vector<std::string>());
}

}  // namespace
}  // namespace taldrum
