// The error channel that every transport shares; the skeleton's start and stop are proved by each
// transport's own tests.
#include "core/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace taldrum {
namespace {

// Checks how messages from a listening thread reach the loop's thread, and how refusals are
// thinned out to one line a second. The thread queues its texts with Add and is joined before
// RunWaiting hands them to OnError, so `lines` needs no lock. The tally test passes in its own
// time points, so it never has to sleep.
TEST(ErrorChannelTest, EachLineOnceBehindThePrefixAsOneLineInOrder) {
  EventLoop loop;
  ErrorChannel channel(loop, "TLSRead: ");
  std::vector<std::string> lines;
  channel.OnError = [&](const std::string& line) {
    // A handler that throws loses only its own line: "fails" is missing from the result, yet the
    // text added after it still arrives.
    if (line.ends_with("fails")) throw Error("log unwritable");
    lines.push_back(line);
  };
  std::thread listener([&] {
    channel.Add("Socket Error # 10054\r\nConnection reset");
    channel.Add("fails");
    channel.Add("cr\ralone and lf\nalone");
  });
  listener.join();
  EXPECT_TRUE(channel.Pending());
  loop.RunWaiting();
  EXPECT_FALSE(channel.Pending());
  EXPECT_EQ(lines, (std::vector<std::string>{"TLSRead: Socket Error # 10054 Connection reset",
                                             "TLSRead: cr alone and lf alone"}));
}

TEST(RefusalTallyTest, OneLineASecondCountingThoseLeftUnsaidAndTheRestAtTheEnd) {
  RefusalTally tally("datagrams", "sender not allowed");
  const LineRate::Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  EXPECT_EQ(tally.Refused("192.0.2.1", at(0)),
            "1 datagrams refused: sender not allowed (last 192.0.2.1)");
  EXPECT_EQ(tally.Refused("192.0.2.2", at(10)), std::nullopt);
  EXPECT_EQ(tally.Refused("192.0.2.3", at(999)), std::nullopt);
  // A full second after the line at 0 ms the next one is due; it counts the refusals at 10, 999
  // and 1000 ms.
  EXPECT_EQ(tally.Refused("192.0.2.4", at(1000)),
            "3 datagrams refused: sender not allowed (last 192.0.2.4)");
  EXPECT_EQ(tally.Rest(), std::nullopt);
  EXPECT_EQ(tally.Refused("198.51.100.9", at(1500)), std::nullopt);
  EXPECT_EQ(tally.Rest(), "1 datagrams refused: sender not allowed (last 198.51.100.9)");
  EXPECT_EQ(tally.Rest(), std::nullopt);
}

}  // namespace
}  // namespace taldrum
