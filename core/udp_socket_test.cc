// Both platforms' sockets on loopback: a wait with a time limit.
#include "core/udp_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/address.h"
#include "testing/udp_socket_fixture.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::FreeUdpPort;
using testing::Queue;
using testing::ReceiveAll;
using testing::SendDatagram;

// A time-out and an interrupt both return 0, but only the interrupt is final: the datagram sent
// after the time-out must still arrive.
TEST(UdpSocketTest, AWaitWithATimeLimitEndsEmptyHandedAndTheSocketReceivesOn) {
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port, 64, 2);
  Queue queue;
  EXPECT_EQ(socket->Receive(queue, 10), 0u);
  SendDatagram("127.0.0.1", port, "after");
  EXPECT_EQ(ReceiveAll(*socket, queue, 1, 2), std::vector<std::string>{"after"});
}

TEST(UdpSocketTest, ADualStackSocketTakesBothFamilies) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port, 64, 2, kReceiveBufferBytes, /*ipv6=*/true);
  Queue queue;
  SendDatagram("::1", port, "six");
  SendDatagram("127.0.0.1", port, "four");
  // Both families share one socket, so arrival order holds across them and the IPv6 datagram comes
  // first.
  EXPECT_EQ(ReceiveAll(*socket, queue, 2, 2), (std::vector<std::string>{"six", "four"}));
  ASSERT_EQ(queue.addresses.size(), 2u);
  // The expected text for ::1 has dashes in place of the colons.
  EXPECT_EQ(FormatSender(queue.addresses[0]), "--1");
  // An IPv4 sender comes in its mapped form, whatever family the socket reports it in.
  EXPECT_EQ(queue.addresses[1], MappedIPv4(0x7F000001));
  // The stop drains what had arrived, whatever its family.
  SendDatagram("::1", port, "six again");
  SendDatagram("127.0.0.1", port, "four again");
  socket->Interrupt();
  // The queue still holds the first two payloads, so the expected total is 4, of which the last
  // two were waiting when the interrupt came.
  EXPECT_EQ(ReceiveAll(*socket, queue, 4, 2),
            (std::vector<std::string>{"six", "four", "six again", "four again"}));
  EXPECT_EQ(socket->Receive(queue), 0u);
}

TEST(UdpSocketTest, AnIPv4SocketTakesNothingSentToTheIPv6Loopback) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port, 64, 2);
  Queue queue;
  // Sent ahead of the IPv4 datagram, so that if the socket did take it, it would come first in the
  // list.
  SendDatagram("::1", port, "not for it");
  SendDatagram("127.0.0.1", port, "for it");
  EXPECT_EQ(ReceiveAll(*socket, queue, 1, 2), std::vector<std::string>{"for it"});
  // The time limit is needed because nothing more is due: without it this call would wait for
  // ever. It also catches a stray datagram that came late.
  EXPECT_EQ(socket->Receive(queue, 50), 0u);
}

}  // namespace
}  // namespace taldrum
