// What the POSIX TCP socket does for the process: the open-file limit, and a port that can be
// listened on again at once after a stop.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "core/tcp_listener.h"
#include "core/tcp_socket.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

// Runs `check` in a child process, whose limits the test may change; true when it returned true.
bool InChild(bool (*check)()) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(check() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

rlimit OpenFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

TEST(PosixTcpSocketTest, RaisesTheSoftOpenFileLimitToTheHardOneWhereConnectionsNeedIt) {
  if (OpenFileLimit().rlim_max < 4096) GTEST_SKIP() << "the hard limit is below 4096";
  // A soft limit that 1,024 connections would exhaust is raised.
  EXPECT_TRUE(InChild([] {
    rlimit limit = OpenFileLimit();
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    auto socket = TcpSocket::Listen(0, kMaxTcpConnections);
    return OpenFileLimit().rlim_cur == limit.rlim_max;
  }));
  // One that is enough is left alone.
  EXPECT_TRUE(InChild([] {
    rlimit limit = OpenFileLimit();
    limit.rlim_cur = 4096;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    auto socket = TcpSocket::Listen(0, kMaxTcpConnections);
    return OpenFileLimit().rlim_cur == 4096;
  }));
}

TEST(PosixTcpSocketTest, ThePortCanBeListenedOnAgainWhileEarlierConnectionsWaitOutTimeWait) {
  EventLoop loop;
  TcpListener listener(loop);
  listener.DefaultPort = testing::FreeTcpPort();
  listener.SetActive(true);
  testing::TcpClient client("127.0.0.2", listener.DefaultPort);
  ASSERT_TRUE(testing::PumpUntil(loop, [&] { return listener.Connections() == 1; }));
  // The listener closes first, so its end of the connection waits out TIME_WAIT on the port.
  listener.SetActive(false);
  EXPECT_TRUE(client.WaitClosedByPeer());
  client.Close();
  EXPECT_EQ(testing::ErrorOf([&] { listener.SetActive(true); }), "no error");
  EXPECT_TRUE(listener.Active());
}

}  // namespace
}  // namespace taldrum
