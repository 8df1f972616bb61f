// The Winsock socket on loopback: datagram sizes at the buffer's edge, batches, receiving straight
// into the queue, and the interrupt that ends a waiting Receive(). The listener's own tests cover
// the bind failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/udp_socket.h"
#include "testing/udp_socket_fixture.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::FreeUdpPort;
using testing::Queue;
using testing::ReceiveAll;
using testing::SendDatagram;

// Port 0 leaves the choice of port to the system. The default request is 8 << 20 = 8,388,608
// bytes, and the test expects it granted in full.
TEST(Win32UdpSocket, AsksForADeepReceiveBuffer) {
  EXPECT_EQ(UdpSocket::Bind(0, 64, 1)->ReceiveBufferBytes(), kReceiveBufferBytes);
}

// Of five datagrams, those of 513 and 612 bytes must vanish whole, while the one of exactly 512
// bytes fits. The good ones are sent between and after the long ones, so a drop that ended or
// upset receiving would show in the list.
TEST(Win32UdpSocket, ADatagramOneByteLongerThanTheBufferLeavesNoTrace) {
  const int port = FreeUdpPort();
  constexpr size_t kBufferSize = 512;
  auto socket = UdpSocket::Bind(port, kBufferSize, 4);
  Queue queue;
  SendDatagram("127.0.0.1", port, std::string(kBufferSize + 1, 'x'));
  SendDatagram("127.0.0.1", port, std::string(kBufferSize, 'k'));
  SendDatagram("127.0.0.1", port, std::string(kBufferSize + 100, 'y'));
  // An empty datagram is still a datagram: it must come out as a payload of its own, not be taken
  // for "nothing arrived".
  SendDatagram("127.0.0.1", port, "");
  // The explicit length keeps the bytes after the NUL, which a plain C string would lose.
  SendDatagram("127.0.0.1", port, std::string("a\0\xFF\r\n", 5));
  EXPECT_EQ(
      ReceiveAll(*socket, queue, 3, 4),
      (std::vector<std::string>{std::string(kBufferSize, 'k'), "", std::string("a\0\xFF\r\n", 5)}));
}

TEST(Win32UdpSocket, TakesWhatWaitsInBatchesInArrivalOrderWithTheSender) {
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port, 64, 3);
  Queue queue;
  for (int i = 0; i < 7; ++i) SendDatagram("127.0.0.2", port, "m" + std::to_string(i));
  // The call waits for the first datagram and then takes what is there, so only the range 1 to 3
  // is certain, not a full batch.
  const size_t taken = socket->Receive(queue);
  ASSERT_GT(taken, 0u);
  EXPECT_LE(taken, 3u);
  queue.HandOver();
  ASSERT_FALSE(queue.payloads.empty());
  if (testing::SourceAddressesArrive()) {
    EXPECT_EQ(queue.addresses[0], MappedIPv4(0x7F000002));
  }
  EXPECT_NE(queue.ports[0], 0);
  // The queue keeps what the first Receive() brought, so 7 is the total including that batch. With
  // a batch of 3 the seven need at least three calls.
  EXPECT_EQ(ReceiveAll(*socket, queue, 7, 3),
            (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6"}));
}

TEST(Win32UdpSocket, WhereTheQueueHasNoRoomForAWholeBufferItWaitsForTheMainThread) {
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port, 100, 8);
  // Room for 220 bytes: the first two datagrams go straight in; the third waits in the socket
  // until the main thread has taken them.
  Queue queue(220);
  // Room is needed for a whole buffer of 100 bytes, whatever the datagram's length: after 'a' and
  // 'b' 150 bytes are used, and 150 + 100 is more than 220, although the 50 bytes of 'c' would
  // fit.
  for (char c : std::string("abcd")) {
    SendDatagram("127.0.0.1", port, std::string(c == 'a' ? 100 : 50, c));
  }
  // Receive() blocks until the queue is emptied, so it needs a thread of its own; called on this
  // one, it would wait for a hand-over that could never come.
  auto receiving = std::async(std::launch::async, [&] {
    size_t taken = 0;
    while (taken < 4) taken += socket->Receive(queue);
  });
  ASSERT_TRUE(queue.PumpUntil(
      [&] { return receiving.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  queue.HandOver();
  EXPECT_EQ(queue.payloads, (std::vector<std::string>{std::string(100, 'a'), std::string(50, 'b'),
                                                      std::string(50, 'c'), std::string(50, 'd')}));
  // Waiting for room must not count as dropping.
  EXPECT_EQ(static_cast<HandOverQueue&>(queue).Dropped(), 0u);
}

TEST(Win32UdpSocket, InterruptWakesAWaitingReceive) {
  auto socket = UdpSocket::Bind(FreeUdpPort(), 64, 4);
  Queue queue;
  auto waiting = std::async(std::launch::async, [&] { return socket->Receive(queue); });
  // Nothing was sent, so a Receive() without a time limit must still be waiting after 100 ms.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  socket->Interrupt();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0u);
  // The interrupt lasts: a later call also returns 0 instead of waiting again.
  EXPECT_EQ(socket->Receive(queue), 0u);
}

TEST(Win32UdpSocket, AfterAnInterruptWhatHadArrivedIsStillTaken) {
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port, 64, 2);
  Queue queue;
  for (int i = 0; i < 5; ++i) SendDatagram("127.0.0.1", port, "m" + std::to_string(i));
  socket->Interrupt();
  // Asking for 100 when only 5 were sent means the count cannot end the draining. With a batch of
  // 2 it takes several calls after the interrupt, so one last batch would not be enough.
  EXPECT_EQ(ReceiveAll(*socket, queue, 100, 2),
            (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(socket->Receive(queue), 0u);
}

}  // namespace
}  // namespace taldrum
