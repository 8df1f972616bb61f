#include "core/udp_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/test_util.h"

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
    listener_.OnUDPRead = [this](std::string_view data, const SocketBinding& binding) {
      received_.push_back({binding.PeerIP, std::string(data)});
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

TEST(FormatIPv4Test, DottedDecimalWithoutLeadingZeros) {
  EXPECT_EQ(FormatIPv4(0xC0A80007), "192.168.0.7");
  EXPECT_EQ(FormatIPv4(0x00000000), "0.0.0.0");
  EXPECT_EQ(FormatIPv4(0xFFFFFFFF), "255.255.255.255");
}

TEST_F(UdpListenerTest, DeliversWholeDatagramsInOrderAndDropsLongerOnesWithoutTrace) {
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

TEST_F(UdpListenerTest, AnExceptionOfTheEventLosesOnlyThatDatagram) {
  const int port = FreeUdpPort();
  listener_.DefaultPort = port;
  listener_.OnUDPRead = [this](std::string_view data, const SocketBinding& binding) {
    if (data == "bad") throw Error("event failed");
    received_.push_back({binding.PeerIP, std::string(data)});
  };
  listener_.SetActive(true);
  SendDatagram("127.0.0.2", port, "bad");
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
