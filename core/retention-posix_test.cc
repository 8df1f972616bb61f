// A file that cannot be removed: its folder refuses an unprivileged user.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "core/retention.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

// Runs `body` in a forked child that is no longer root, so permission bits count; returns the
// text it produced, "SKIP: ..." when it could not drop its privileges.
std::string AsUnprivilegedChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      out = std::string("SKIP: cannot drop to an unprivileged user: ") + std::strerror(errno);
    } else {
      out = body();
    }
    const ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(RetentionPosix, FilesThatCannotBeRemovedAreCountedWithTheFirstReason) {
  testing::TempDir dir;
  for (const char* name :
       {"1.2.3.4/20241101.log", "1.2.3.4/20241102.log", "5.6.7.8/20241101.log"}) {
    testing::WriteFileBytes(dir / name, "x");
    std::filesystem::last_write_time(
        dir / name, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  }
  // The unprivileged user may enter the folders, and empty only the second one.
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0777));
  ASSERT_EQ(0, ::chmod((dir / "1.2.3.4").c_str(), 0755));
  ASSERT_EQ(0, ::chmod((dir / "5.6.7.8").c_str(), 0777));
  const std::string out = AsUnprivilegedChild([&] {
    const std::atomic<bool> stop{false};
    const RetentionPass pass =
        RemoveOldMessageFiles(dir.path(), FileNameShape("%\\yyyymmdd'.log'", {}),
                              std::chrono::system_clock::now() - std::chrono::hours(24 * 7), stop);
    return std::to_string(pass.removed) + " " + std::to_string(pass.failed) + " " +
           pass.first_failure;
  });
  if (out.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << out;
  EXPECT_TRUE(out.rfind("1 2 " + dir.path() + "1.2.3.4/2024110", 0) == 0) << out;
  EXPECT_TRUE(out.ends_with(".log: Permission denied")) << out;
  EXPECT_TRUE(testing::FileExists(dir / "1.2.3.4/20241101.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "5.6.7.8"));
}

}  // namespace
}  // namespace taldrum
