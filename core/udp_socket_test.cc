// Both platforms' sockets on loopback: a wait with a time limit.
#include "core/udp_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/udp_socket_fixture.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::FreeUdpPort;
using testing::Queue;
using testing::ReceiveAll;
using testing::SendDatagram;

TEST(UdpSocketTest, AWaitWithATimeLimitEndsEmptyHandedAndTheSocketReceivesOn) {
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port, 64, 2);
  Queue queue;
  EXPECT_EQ(socket->Receive(queue, 10), 0u);
  SendDatagram("127.0.0.1", port, "after");
  EXPECT_EQ(ReceiveAll(*socket, queue, 1, 2), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace taldrum
