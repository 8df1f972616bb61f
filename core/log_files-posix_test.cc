// The writers on POSIX systems: a full disk in a private mount namespace, and two processes
// appending to one log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "core/error.h"
#include "core/log_files.h"
#include "testing/log_files_fixture.h"
#include "core/platform.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

namespace fs = std::filesystem;
using testing::kMoment;
using testing::kStamp;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;


class LogFilesPosixTest : public testing::LogFilesFixture {};

// Runs `body` in a child process that sees `dir` as a tiny tmpfs of its own mount namespace, and
// returns what the body returned; nullopt when such a mount cannot be made here.
std::optional<std::string> OnTinyTmpfs(const std::string& dir, std::function<std::string()> body) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      _exit(77);
    }
    const std::string result = body();
    (void)!write(fds[1], result.data(), result.size());
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return result;
}

// Fills the file system that holds `dir` up to its last byte.
void FillDisk(const std::string& dir) {
  int fd = open((dir + "filler").c_str(), O_WRONLY | O_CREAT, 0644);
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

TEST_F(LogFilesPosixTest, FullDiskFailsWithoutLeavingHalfALine) {
  const std::optional<std::string> result = OnTinyTmpfs(dir_.path(), [&] {
    // Both logs already hold a page with room left; the audit log only a little.
    WriteFileBytes(dir_ / "audit.log", std::string(4000, 'o'));
    WriteFileBytes(dir_ / "error.log", "old\r\n");
    FillDisk(dir_.path());
    LogFiles files = MakeFiles();
    std::string out;
    try {
      files.LogAudit(std::string(200, 'z'));  // 96 bytes would fit
      out += "no error";
    } catch (const FileError& e) {
      out += e.what();
    }
    out += "|" + std::to_string(fs::file_size(dir_ / "audit.log")) + "|";
    files.FileNameFormat = "'m.txt'";
    files.LogMessage("10.0.0.1", "lost");
    return out + Read("error.log");
  });
  if (!result) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here (needs root)";
  EXPECT_EQ(*result,
            "I/O error 112|4000|old\r\n" + std::string(kStamp) + "LogMessage: I/O error 112\r\n");
}

// Two processes appending to one log: every line arrives whole.
TEST_F(LogFilesPosixTest, ConcurrentWritersNeverInterleaveWithinALine) {
  constexpr int kLines = 400;
  const std::string a(300, 'a');
  const std::string b(300, 'b');
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LogFiles child = MakeFiles();
    for (int i = 0; i < kLines; ++i) child.LogAudit(b);
    _exit(0);
  }
  LogFiles files = MakeFiles();
  for (int i = 0; i < kLines; ++i) files.LogAudit(a);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::istringstream in(Read("audit.log"));
  std::string line;
  int as = 0, bs = 0;
  while (std::getline(in, line, '\n')) {
    if (line == kStamp + a + "\r") {
      ++as;
    } else if (line == kStamp + b + "\r") {
      ++bs;
    } else {
      ADD_FAILURE() << "broken line: " << line;
    }
  }
  EXPECT_EQ(as, kLines);
  EXPECT_EQ(bs, kLines);
}

// A name that is no regular file is refused at once: a FIFO would otherwise hold the receiver
// until someone reads it, and a device would swallow or scramble the lines.
TEST_F(LogFilesPosixTest, FifosAndDevicesAreRefusedWithoutWaiting) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
  };
  std::vector<int> readers;
  const Case cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"FIFO with a reader",
       [&](const std::string& path) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         readers.push_back(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
       }},
      {"link to /dev/null", [](const std::string& path) { fs::create_symlink("/dev/null", path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogFiles files(dir.path(), [] { return kMoment; }, {});
    files.FileNameFormat = "%'.log'";
    c.make(dir / "10.0.0.2.log");
    files.LogMessage("10.0.0.2", "refused");
    files.LogMessage("10.0.0.3", "next");
    EXPECT_EQ(ReadFileBytes(dir / "error.log"),
              kStamp + std::string("LogMessage: File access denied\r\n"));
    EXPECT_EQ(ReadFileBytes(dir / "10.0.0.3.log"), "next\r\n");

    // The logs themselves: the error leaves the call, for the caller to handle.
    for (const char* log : {"audit", "error"}) {
      const std::string path = dir / (std::string(log) + ".log");
      fs::remove(path);
      c.make(path);
      try {
        files.WriteLog(log, "text");
        ADD_FAILURE() << log << ": no error";
      } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), "File access denied") << log;
      }
    }
    for (int reader : readers) {
      char byte;
      EXPECT_EQ(::read(reader, &byte, 1), 0) << "the FIFO was written";
      ::close(reader);
    }
    readers.clear();
  }
}

// Message files stay open between hand-overs; whatever happens to a file in between, the next
// message goes where a fresh open would put it, or fails as a fresh open would.
TEST_F(LogFilesPosixTest, AKeptFileFollowsWhatHappensToItsPath) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> change;
    std::string after;      // the file at the path once "second" was written
    std::string moved;      // what "file.1" holds, when it was renamed there
    std::string error_log;  // what the second message cost
  };
  const Case cases[] = {
      {"renamed (rotated)", [](const fs::path& f) { fs::rename(f, f.string() + ".1"); },
       "second\r\n", "first\r\n", ""},
      {"removed", [](const fs::path& f) { fs::remove(f); }, "second\r\n", "", ""},
      {"folder removed", [](const fs::path& f) { fs::remove_all(f.parent_path()); },
       "second\r\n", "", ""},
      {"made read-only",
       [](const fs::path& f) { fs::permissions(f, fs::perms::owner_read, fs::perm_options::replace); },
       "first\r\n", "", kStamp + std::string("LogMessage: File access denied\r\n")},
      {"replaced by a FIFO",
       [](const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
       },
       "", "", kStamp + std::string("LogMessage: File access denied\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "made read-only" && ::geteuid() == 0) continue;  // root writes it anyway
    TempDir dir;
    LogFiles files(dir.path(), [] { return kMoment; }, {});
    files.FileNameFormat = "%'/m.log'";
    const fs::path file = dir / "10.0.0.1/m.log";
    files.LogMessage("10.0.0.1", "first");
    c.change(file);
    files.LogMessage("10.0.0.1", "second");
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(ReadFileBytes(file.string()), c.after);
    }
    if (!c.moved.empty()) {
      EXPECT_EQ(ReadFileBytes(file.string() + ".1"), c.moved);
    }
    const std::string error_path = dir / "error.log";
    EXPECT_EQ(testing::FileExists(error_path) ? ReadFileBytes(error_path) : "", c.error_log);
  }
}

// In a zone where it is already tomorrow or still yesterday, the stamp carries the local date and
// hour, not those of UTC.
TEST_F(LogFilesPosixTest, TheRealClockStampsTheDateOfTheLocalZone) {
  const std::time_t start = std::time(nullptr);
  std::tm utc;
  ::gmtime_r(&start, &utc);
  const char* zone = utc.tm_hour < 12 ? "<-12>12" : "<+14>-14";  // UTC-12 or UTC+14
  const char* former = std::getenv("TZ");
  const std::optional<std::string> saved =
      former ? std::optional<std::string>(former) : std::nullopt;
  ::setenv("TZ", zone, 1);
  ::tzset();
  // The clock keeps a second's calendar fields once worked out, and a process changes its zone
  // only in tests: a new second makes it work them out in the new zone.
  while (std::time(nullptr) == start) ::usleep(10000);
  const auto local_hour = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local;
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y.%m.%d %H", &local);
    return std::string(text);
  };
  LogFiles files(dir_.path(), &CurrentLocalTime, {});
  const std::string before = local_hour();
  files.LogAudit("now");
  const std::string after = local_hour();
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  const std::string stamp = Read("audit.log").substr(0, 13);
  EXPECT_TRUE(stamp == before || stamp == after)
      << stamp << " is not " << before << " (" << zone << ")";
}

// On POSIX "/" separates folders wherever it stands, also where the pattern wrote it.
TEST_F(LogFilesPosixTest, SlashesInThePatternMakeFolders) {
  LogFiles files = MakeFiles();
  files.FileNameFormat = "'a/b\\c\\'yyyy'.txt'";
  files.LogMessage("10.0.0.1", "one");
  files.FileNameFormat = "'/abs2/m.txt'";  // looks absolute, stays below the folder
  files.LogMessage("10.0.0.1", "two");
  EXPECT_EQ(Read("a/b/c/2024.txt"), "one\r\n");
  EXPECT_EQ(Read("abs2/m.txt"), "two\r\n");
  EXPECT_FALSE(testing::FileExists(dir_ / "error.log"));
}

TEST_F(LogFilesPosixTest, ANameLongerThanTheFileSystemHoldsIsInvalid) {
  LogFiles files = MakeFiles();
  try {
    files.WriteLog(std::string(300, 'n'), "text");
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid filename");
  }
}

TEST_F(LogFilesPosixTest, ForceDirectoriesCreatesMissingParents) {
  EXPECT_TRUE(ForceDirectories(dir_ / "a/b/c/"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  EXPECT_TRUE(ForceDirectories(dir_ / "a/b/c"));  // existing
  EXPECT_TRUE(ForceDirectories(dir_ / "a/d"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/d"));
  EXPECT_TRUE(ForceDirectories("/"));
  EXPECT_TRUE(ForceDirectories("ab"));  // too short to be a folder: nothing is made
  EXPECT_TRUE(ForceDirectories(""));

  WriteFileBytes(dir_ / "file", "x");
  EXPECT_FALSE(ForceDirectories(dir_ / "file"));
  EXPECT_FALSE(ForceDirectories(dir_ / "file/sub/deeper"));
  EXPECT_EQ(Read("file"), "x");
}

}  // namespace
}  // namespace taldrum
