#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "core/udp_socket.h"

namespace taldrum {
namespace {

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

}  // namespace
}  // namespace taldrum
