// The Winsock socket on loopback: datagram sizes at the buffer's edge, batches, and the interrupt
// that ends a waiting Receive(). The listener's own tests cover the bind failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/udp_socket.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::FreeUdpPort;
using testing::SendDatagram;

// Everything received until `count` datagrams have come, as the payloads.
std::vector<std::string> ReceiveAll(UdpSocket& socket, DatagramBatch& batch, size_t count) {
  std::vector<std::string> payloads;
  while (payloads.size() < count && socket.Receive(batch)) {
    EXPECT_LE(batch.items.size(), batch.capacity);
    for (const Datagram& d : batch.items) payloads.emplace_back(d.payload);
  }
  return payloads;
}

TEST(Win32UdpSocket, AsksForADeepReceiveBuffer) {
  EXPECT_EQ(UdpSocket::Bind(0)->ReceiveBufferBytes(), kReceiveBufferBytes);
}

TEST(Win32UdpSocket, ADatagramOneByteLongerThanTheBufferLeavesNoTrace) {
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port);
  constexpr size_t kBufferSize = 512;
  DatagramBatch batch(kBufferSize, 4);
  SendDatagram("127.0.0.1", port, std::string(kBufferSize + 1, 'x'));
  SendDatagram("127.0.0.1", port, std::string(kBufferSize, 'k'));
  SendDatagram("127.0.0.1", port, std::string(kBufferSize + 100, 'y'));
  SendDatagram("127.0.0.1", port, "");
  SendDatagram("127.0.0.1", port, std::string("a\0\xFF\r\n", 5));
  EXPECT_EQ(
      ReceiveAll(*socket, batch, 3),
      (std::vector<std::string>{std::string(kBufferSize, 'k'), "", std::string("a\0\xFF\r\n", 5)}));
}

TEST(Win32UdpSocket, TakesWhatWaitsInBatchesInArrivalOrderWithTheSender) {
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port);
  DatagramBatch batch(64, 3);
  for (int i = 0; i < 7; ++i) SendDatagram("127.0.0.2", port, "m" + std::to_string(i));
  ASSERT_TRUE(socket->Receive(batch));
  ASSERT_FALSE(batch.items.empty());
  if (testing::SourceAddressesArrive()) {
    EXPECT_EQ(batch.items[0].address, 0x7F000002u);
  }
  EXPECT_NE(batch.items[0].port, 0);
  std::vector<std::string> got;
  for (const Datagram& d : batch.items) got.emplace_back(d.payload);
  for (const std::string& p : ReceiveAll(*socket, batch, 7 - got.size())) got.push_back(p);
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6"}));
}

TEST(Win32UdpSocket, InterruptWakesAWaitingReceive) {
  auto socket = UdpSocket::Bind(FreeUdpPort());
  DatagramBatch batch(64, 4);
  auto waiting = std::async(std::launch::async, [&] { return socket->Receive(batch); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  socket->Interrupt();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(socket->Receive(batch));
}

TEST(Win32UdpSocket, AfterAnInterruptWhatHadArrivedIsStillTaken) {
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port);
  DatagramBatch batch(64, 2);
  for (int i = 0; i < 5; ++i) SendDatagram("127.0.0.1", port, "m" + std::to_string(i));
  socket->Interrupt();
  EXPECT_EQ(ReceiveAll(*socket, batch, 100),
            (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_FALSE(socket->Receive(batch));
}

}  // namespace
}  // namespace taldrum
