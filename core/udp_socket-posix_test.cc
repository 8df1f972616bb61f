#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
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

long RmemMax() {
  std::ifstream file("/proc/sys/net/core/rmem_max");
  long value = 0;
  file >> value;
  return value;
}

// What an unprivileged process can have: twice net.core.rmem_max, as getsockopt counts.
long UnprivilegedLimit() { return std::min<long>(kReceiveBufferBytes, 2 * RmemMax()); }

TEST(UdpSocketTest, AsksForALargeReceiveBuffer) {
  std::unique_ptr<UdpSocket> socket = UdpSocket::Bind(0, 64, 1);
  const int size = socket->ReceiveBufferBytes();
  EXPECT_GE(size, UnprivilegedLimit());
  EXPECT_LE(size, kReceiveBufferBytes);
}

TEST(UdpSocketTest, UnprivilegedItTakesWhatTheSystemAllows) {
  if (::geteuid() != 0) {
    // This process is the unprivileged case already.
    EXPECT_EQ(UdpSocket::Bind(0, 64, 1)->ReceiveBufferBytes(), UnprivilegedLimit());
    return;
  }
  // A child that gives up root (and with it CAP_NET_ADMIN) binds and reports through its status.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int size = UdpSocket::Bind(0, 64, 1)->ReceiveBufferBytes();
    ::_exit(size == UnprivilegedLimit() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong size, 2: could not drop root";
}

TEST(UdpSocketTest, CountsTheDatagramsTheKernelDropsForAFullBuffer) {
  const int port = FreeUdpPort();
  // The smallest buffer the kernel grants holds a few of these datagrams.
  auto socket = UdpSocket::Bind(port, 600, 8, 1);
  constexpr size_t kSent = 100;
  for (size_t i = 0; i < kSent; ++i) SendDatagram("127.0.0.1", port, std::string(500, 'x'));
  Queue queue;
  while (socket->Receive(queue, 0) > 0) queue.HandOver();
  EXPECT_GT(socket->Lost(), 0u);
  EXPECT_EQ(queue.payloads.size() + socket->Lost(), kSent);
}

TEST(UdpSocketTest, AnInterruptKeepsEveryDatagramThatHadArrivedAndRefusesLaterOnes) {
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port, 64, 2);
  Queue queue;
  std::vector<std::string> sent;
  for (int i = 0; i < 7; ++i) {  // more than three batches
    sent.push_back("m" + std::to_string(i));
    SendDatagram("127.0.0.1", port, sent.back());
  }
  socket->Interrupt();
  // The port is still held, but these would be lost at the close: the kernel does not let them
  // in.
  for (int i = 0; i < 3; ++i) SendDatagram("127.0.0.1", port, "late");
  EXPECT_EQ(ReceiveAll(*socket, queue, 100, 2), sent);
  EXPECT_EQ(socket->Receive(queue), 0u);
}

TEST(UdpSocketTest, ADualStackSocketsInterruptRefusesLaterDatagramsOfBothFamilies) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  const int port = FreeUdpPort();
  auto socket = UdpSocket::Bind(port, 64, 2, kReceiveBufferBytes, /*ipv6=*/true);
  Queue queue;
  SendDatagram("::1", port, "six");
  SendDatagram("127.0.0.1", port, "four");
  SendDatagram("::1", port, "six again");
  socket->Interrupt();
  SendDatagram("::1", port, "late six");
  SendDatagram("127.0.0.1", port, "late four");
  EXPECT_EQ(ReceiveAll(*socket, queue, 100, 2),
            (std::vector<std::string>{"six", "four", "six again"}));
  EXPECT_EQ(socket->Receive(queue), 0u);
}

}  // namespace
}  // namespace taldrum
