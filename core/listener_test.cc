// The error channel that every transport shares; the skeleton's start and stop are proved by each
// transport's own tests.
#include "core/listener.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace taldrum {
namespace {

TEST(ErrorChannelTest, EachLineOnceBehindThePrefixAsOneLineInOrder) {
  EventLoop loop;
  ErrorChannel channel(loop, "TLSRead: ");
  std::vector<std::string> lines;
  channel.OnError = [&](const std::string& line) {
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

}  // namespace
}  // namespace taldrum
