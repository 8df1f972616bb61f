// What the POSIX TCP socket does for the process: the open-file limit, and a port that can be
// listened on again at once after a stop.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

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

TEST(PosixTcpSocketTest, OutOfFilesEveryFurtherConnectionIsRefusedAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open a pipe to probe memory; a process without a file left fails
  // them, and they report a fault of the program that is not there.
  GTEST_SKIP() << "needs a process without free files, where the sanitizers cannot check";
#endif
  const int port = testing::FreeTcpPort();
  int ready[2];  // child to parent: listening
  int done[2];   // parent to child: closed when the test is over
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // A listener that runs out of files after a few connections. The refusals are the listener
    // thread's work, so the child's main thread only waits for the end of the test.
    ::close(ready[0]);
    ::close(done[1]);
    size_t open_files = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++open_files;
    }
    const rlim_t files = static_cast<rlim_t>(open_files) + 16;
    const rlimit limit{files, files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    EventLoop loop;
    TcpListener listener(loop);
    listener.DefaultPort = port;
    listener.SetActive(true);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    while (::read(done[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  std::vector<std::unique_ptr<testing::TcpClient>> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(std::make_unique<testing::TcpClient>("127.0.0.2", port));
  }
  // The first ones take the files that were left; every later one is closed at once, not only
  // the first that found none.
  for (size_t i = 40; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->WaitClosedByPeer(std::chrono::seconds(2))) << i;
  }
  ::close(ready[0]);
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace taldrum
