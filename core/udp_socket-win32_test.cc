// The Winsock socket on loopback: datagram sizes at the buffer's edge, bind failures, and the
// interrupt that ends a waiting Receive().
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <future>
#include <string>

#include "core/error.h"
#include "core/udp_socket.h"

namespace taldrum {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A plain Winsock socket on 127.0.0.1 that plays the sending device.
class Sender {
 public:
  Sender() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(kLoopback);
    ::bind(s_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    int size = sizeof local;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(local.sin_port);
  }
  ~Sender() {
    ::closesocket(s_);
    ::WSACleanup();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void SendTo(int port, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(static_cast<u_short>(port));
    ASSERT_EQ(::sendto(s_, payload.data(), static_cast<int>(payload.size()), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<int>(payload.size()));
  }
  uint16_t port() const { return port_; }

 private:
  SOCKET s_;
  uint16_t port_ = 0;
};

std::string BindError(int port) {
  try {
    UdpSocket::Bind(port);
  } catch (const Error& e) {
    return e.what();
  }
  return "bound";
}

// A port that was free a moment ago, and the socket bound to it.
std::unique_ptr<UdpSocket> BindFreePort(int& port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    {
      Sender probe;  // its ephemeral port is free again once it closes
      port = probe.port();
    }
    try {
      return UdpSocket::Bind(port);
    } catch (const Error&) {
    }
  }
  ADD_FAILURE() << "no free port";
  return nullptr;
}

std::vector<std::string> ReceiveAll(UdpSocket& socket, DatagramBatch& batch, size_t expected) {
  std::vector<std::string> payloads;
  while (payloads.size() < expected && socket.Receive(batch)) {
    for (const Datagram& d : batch.items) {
      payloads.emplace_back(d.payload);
      EXPECT_EQ(d.address, kLoopback);
    }
  }
  return payloads;
}

TEST(Win32UdpSocket, ADatagramLongerThanTheBufferLeavesNoTrace) {
  int port = 0;
  auto socket = BindFreePort(port);
  ASSERT_TRUE(socket);
  constexpr size_t kBufferSize = 512;
  DatagramBatch batch(kBufferSize, 4);
  Sender sender;
  sender.SendTo(port, std::string(kBufferSize + 1, 'x'));
  sender.SendTo(port, std::string(kBufferSize, 'k'));
  sender.SendTo(port, std::string(kBufferSize + 100, 'y'));
  sender.SendTo(port, "");
  sender.SendTo(port, std::string("a\0\xFF\r\n", 5));
  const std::vector<std::string> got = ReceiveAll(*socket, batch, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::string(kBufferSize, 'k'));
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], std::string("a\0\xFF\r\n", 5));
}

TEST(Win32UdpSocket, ReportsTheSendersAddressAndPort) {
  int port = 0;
  auto socket = BindFreePort(port);
  ASSERT_TRUE(socket);
  DatagramBatch batch(64, 4);
  Sender sender;
  sender.SendTo(port, "hello");
  ASSERT_TRUE(socket->Receive(batch));
  ASSERT_EQ(batch.items.size(), 1u);
  EXPECT_EQ(batch.items[0].payload, "hello");
  EXPECT_EQ(batch.items[0].address, kLoopback);
  EXPECT_EQ(batch.items[0].port, sender.port());
}

TEST(Win32UdpSocket, TakesWhatWaitsUpToTheBatchCapacityInArrivalOrder) {
  int port = 0;
  auto socket = BindFreePort(port);
  ASSERT_TRUE(socket);
  DatagramBatch batch(64, 3);
  Sender sender;
  for (int i = 0; i < 7; ++i) sender.SendTo(port, "m" + std::to_string(i));
  std::vector<std::string> got;
  while (got.size() < 7) {
    ASSERT_TRUE(socket->Receive(batch));
    EXPECT_LE(batch.items.size(), 3u);
    for (const Datagram& d : batch.items) got.emplace_back(d.payload);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6"}));
}

TEST(Win32UdpSocket, EveryBindFailureHasOneMessage) {
  int port = 0;
  auto holder = BindFreePort(port);
  ASSERT_TRUE(holder);
  const std::string in_use = "Could not bind socket. Address and port are already in use.";
  EXPECT_EQ(BindError(port), in_use);
  EXPECT_EQ(BindError(65536), in_use);
  EXPECT_EQ(BindError(-1), in_use);
}

TEST(Win32UdpSocket, InterruptEndsAWaitingReceiveAndEveryLaterOne) {
  int port = 0;
  auto socket = BindFreePort(port);
  ASSERT_TRUE(socket);
  DatagramBatch batch(64, 4);
  auto waiting = std::async(std::launch::async, [&] { return socket->Receive(batch); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  socket->Interrupt();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  Sender sender;
  sender.SendTo(port, "late");
  EXPECT_FALSE(socket->Receive(batch));
}

}  // namespace
}  // namespace taldrum
