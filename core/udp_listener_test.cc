#include "core/udp_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::FreeUdpPort;
using testing::PortHolder;
using testing::PumpUntil;
using testing::SendDatagram;

struct Received {
  std::string peer;
  std::string data;
  bool operator==(const Received&) const = default;
};

class UdpListenerTest : public ::testing::Test {
 protected:
  void Listen(int port, int buffer_size) {
    listener_.DefaultPort = port;
    listener_.BufferSize = buffer_size;
    listener_.OnUDPRead = [this](std::span<const ReceivedMessage> datagrams) {
      for (const ReceivedMessage& d : datagrams) {
        received_.push_back({FormatIPv4(d.address), std::string(d.payload)});
      }
    };
    listener_.SetActive(true);
  }
  bool WaitFor(size_t count) {
    return PumpUntil(loop_, [&] { return received_.size() >= count; });
  }

  EventLoop loop_;
  UdpListener listener_{loop_};
  std::vector<Received> received_;
};

TEST_F(UdpListenerTest, DeliversWholeDatagramsInOrderAndDropsLongerOnesWithoutTrace) {
  if (!testing::SourceAddressesArrive()) {
    GTEST_SKIP() << "datagrams from 127.0.0.2 arrive here from 127.0.0.1 (Wine)";
  }
  const int port = FreeUdpPort();
  Listen(port, 16);
  const std::string exact(16, 'x');
  const std::string binary("\0\r\n\xff\x80 end", 9);
  SendDatagram("127.0.0.2", port, exact);
  SendDatagram("127.0.0.3", port, exact + "y");  // one byte too long
  SendDatagram("127.0.0.3", port, binary);
  SendDatagram("127.0.0.4", port, "");
  ASSERT_TRUE(WaitFor(3));
  EXPECT_EQ(received_, (std::vector<Received>{
                           {"127.0.0.2", exact}, {"127.0.0.3", binary}, {"127.0.0.4", ""}}));
}

TEST_F(UdpListenerTest, StoppingHandsOverWhatHadAlreadyArrived) {
  const int port = FreeUdpPort();
  Listen(port, 64);
  for (int i = 0; i < 5; ++i) SendDatagram("127.0.0.2", port, "m" + std::to_string(i));
  // No pumping: the datagrams still wait in the socket or in a pending hand-over.
  listener_.SetActive(false);
  EXPECT_FALSE(listener_.Active());
  ASSERT_EQ(received_.size(), 5u);
  EXPECT_EQ(received_.back().data, "m4");
}

TEST_F(UdpListenerTest, HandsOverInArrivalOrderAndEndsEveryHandOver) {
  if (!testing::SourceAddressesArrive()) {
    GTEST_SKIP() << "datagrams from 127.0.0.2 arrive here from 127.0.0.1 (Wine)";
  }
  const int port = FreeUdpPort();
  std::vector<std::string> events;
  listener_.DefaultPort = port;
  listener_.OnUDPRead = [&](std::span<const ReceivedMessage> datagrams) {
    for (const ReceivedMessage& d : datagrams) {
      events.push_back(FormatIPv4(d.address) + " " + std::string(d.payload));
    }
    events.push_back("end");
  };
  listener_.SetActive(true);
  std::vector<std::string> sent;
  for (int i = 0; i < 600; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 3);
    const std::string text = "message " + std::to_string(i);
    SendDatagram(from, port, text);
    sent.push_back(from + " " + text);
    // Let the main thread take some hand-overs while datagrams still arrive.
    if (i % 100 == 0) loop_.RunWaiting();
  }
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    return events.size() > sent.size() && events.back() == "end" &&
           std::count(events.begin(), events.end(), "end") + sent.size() == events.size();
  }));
  std::vector<std::string> messages;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == "end") {
      // A hand-over ends after at least one datagram.
      EXPECT_TRUE(i > 0 && events[i - 1] != "end") << i;
    } else {
      messages.push_back(events[i]);
    }
  }
  EXPECT_EQ(messages, sent);
}

TEST_F(UdpListenerTest, AFullQueueLeavesDatagramsInTheSocketUntilTheMainThreadCatchesUp) {
  const int port = FreeUdpPort();
  listener_.queue_bytes = 1000;
  Listen(port, 200);
  std::vector<Received> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back({"127.0.0.1", std::string(99, 'a') + static_cast<char>('0' + i % 10)});
    SendDatagram("127.0.0.1", port, sent.back().data);
  }
  // The main thread is busy elsewhere for a moment: ten datagrams fill the queue, the other forty
  // wait in the socket meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(WaitFor(50));
  EXPECT_EQ(received_, sent);

  SendDatagram("127.0.0.1", port, "after");
  ASSERT_TRUE(WaitFor(51));
  EXPECT_EQ(received_.back(), (Received{"127.0.0.1", "after"}));
}

TEST_F(UdpListenerTest, AnExceptionOfTheEventLosesOnlyThatHandOver) {
  if (!testing::SourceAddressesArrive()) {
    GTEST_SKIP() << "datagrams from 127.0.0.2 arrive here from 127.0.0.1 (Wine)";
  }
  const int port = FreeUdpPort();
  listener_.DefaultPort = port;
  int hand_overs = 0;
  listener_.OnUDPRead = [&](std::span<const ReceivedMessage> datagrams) {
    ++hand_overs;
    for (const ReceivedMessage& d : datagrams) {
      if (d.payload == "bad") throw Error("event failed");
      received_.push_back({FormatIPv4(d.address), std::string(d.payload)});
    }
  };
  listener_.SetActive(true);
  SendDatagram("127.0.0.2", port, "bad");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return hand_overs == 1; }));
  SendDatagram("127.0.0.2", port, "good");
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(received_, (std::vector<Received>{{"127.0.0.2", "good"}}));
}

TEST_F(UdpListenerTest, ActivationFailuresLeaveItInactive) {
  const int taken = FreeUdpPort();
  PortHolder holder(taken);
  ASSERT_TRUE(holder.holding());
  const std::string bind_error = "Could not bind socket. Address and port are already in use.";
  struct Case {
    int port;
    int buffer;
    std::string message;
  };
  const Case cases[] = {
      {taken, 8192, bind_error},
      {65536, 8192, bind_error},
      {FreeUdpPort(), -1, "Range check error"},
      {FreeUdpPort(), 0, "Buffer size 0 cannot receive any datagram"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    UdpListener listener(loop_);
    listener.DefaultPort = c.port;
    listener.BufferSize = c.buffer;
    try {
      listener.SetActive(true);
      ADD_FAILURE() << "activation succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(listener.Active());
  }
}

}  // namespace
}  // namespace taldrum
