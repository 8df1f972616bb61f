// The settings file as POSIX systems make it: names compare by ASCII case, and its failures come
// from permission bits, an unprivileged user, and read-only or full file systems in a private
// mount namespace.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/error.h"
#include "core/settings.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::ReadFileBytes;
using testing::ErrorOf;
using testing::TempDir;
using testing::WriteFileBytes;

TEST(MemIniFilePosixNames, OnlyAsciiLettersHaveACase) {
  // The 8-bit text is UTF-8 here: "été" and "ÉTÉ" (written as bytes) are two names.
  const MemIniFile ini =
      MemIniFile::FromText("[\xC3\xA9t\xC3\xA9]\nk=lower\n[\xC3\x89T\xC3\x89]\nk=upper\n");
  EXPECT_EQ(ini.ReadString("\xC3\xA9t\xC3\xA9", "K", ""), "lower");
  EXPECT_EQ(ini.ReadString("\xC3\xA9T\xC3\xA9", "k", ""), "lower");
  EXPECT_EQ(ini.ReadString("\xC3\x89T\xC3\x89", "k", ""), "upper");
  EXPECT_FALSE(SameName("\xE9", "\xC9"));
}

// The names in a folder, sorted, one per line: shows temporary files left behind.
std::string Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += name + "\n";
  return out;
}

// Runs `body` in a forked child, so it may drop privileges or enter a mount namespace without
// touching the test process, and returns the text it produced. A text beginning "SKIP: " means the
// child could not set up the fault.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
    }
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// In the child: become an unprivileged user when running as root, so permission bits count.
std::string DropRoot() {
  if (::geteuid() != 0) return "";
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
    return std::string("SKIP: cannot drop to an unprivileged user: ") + std::strerror(errno);
  }
  return "";
}

// In the child: a private mount namespace with a fresh tmpfs of `options` at `dir`.
std::string MountTmpfs(const std::string& dir, const char* options) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) {
    return std::string("SKIP: cannot mount a tmpfs in a mount namespace: ") + std::strerror(errno);
  }
  return "";
}

#define SKIP_IF_ASKED(out) \
  if ((out).rfind("SKIP: ", 0) == 0) GTEST_SKIP() << (out)

class MemIniFilePosixTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "taldrum.ini";
};

TEST_F(MemIniFilePosixTest, UpdateFileCreatesAndKeepsPermissions) {
  MemIniFile ini(path_);
  ini.WriteString("taldrum", "port", "1514");
  ini.UpdateFile();
  EXPECT_EQ("[taldrum]\r\nport=1514\r\n\r\n", ReadFileBytes(path_));

  ASSERT_EQ(0, ::chmod(path_.c_str(), 0640));
  MemIniFile again(path_);
  again.EraseSection("taldrum");
  again.UpdateFile();
  EXPECT_EQ("", ReadFileBytes(path_));
  struct stat st;
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(MemIniFilePosixTest, UnreadableFileCannotBeOpened) {
  WriteFileBytes(path_, "[taldrum]\nport=1\n");
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0));
  std::string out = InChild([&] {
    std::string dropped = DropRoot();
    if (!dropped.empty()) return dropped;
    return ErrorOf([&] { MemIniFile ini(path_); });
  });
  SKIP_IF_ASKED(out);
  EXPECT_EQ("Cannot open file \"" + path_ + "\". Permission denied", out);
}

TEST_F(MemIniFilePosixTest, FileInUntraversableFolderCannotBeOpened) {
  const std::string sub = dir_ / "locked";
  const std::string path = sub + "/taldrum.ini";
  WriteFileBytes(path, "[taldrum]\n");
  ASSERT_EQ(0, ::chmod(sub.c_str(), 0));
  std::string out = InChild([&] {
    std::string dropped = DropRoot();
    if (!dropped.empty()) return dropped;
    return ErrorOf([&] { MemIniFile ini(path); });
  });
  ::chmod(sub.c_str(), 0700);
  SKIP_IF_ASKED(out);
  EXPECT_EQ("Cannot open file \"" + path + "\". Permission denied", out);
}

// A FIFO would hold the start-up until someone writes it, /dev/zero would never end: neither is
// opened as a settings or language file, nor replaced by a save.
TEST_F(MemIniFilePosixTest, FifosAndDevicesAreRefused) {
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0); }},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path_); }},
      {"link to /dev/null", [&] { std::filesystem::create_symlink("/dev/null", path_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    c.make();
    EXPECT_EQ("Cannot open file \"" + path_ + "\". Permission denied",
              ErrorOf([&] { MemIniFile ini(path_); }));
    MemIniFile ini = MemIniFile::FromText("[taldrum]\nport=1\n", path_);
    EXPECT_EQ("Cannot create file \"" + path_ + "\". Permission denied",
              ErrorOf([&] { ini.UpdateFile(); }));
    EXPECT_EQ("taldrum.ini\n", Listing(dir_.path()));
  }
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST_F(MemIniFilePosixTest, UpdateFileOntoAFolderFails) {
  std::filesystem::create_directory(path_);
  WriteFileBytes(path_ + "/inside", "kept");
  MemIniFile ini = MemIniFile::FromText("[s]\nk=1\n", path_);
  EXPECT_EQ("Cannot create file \"" + path_ + "\". Is a directory",
            ErrorOf([&] { ini.UpdateFile(); }));
  EXPECT_EQ("kept", ReadFileBytes(path_ + "/inside"));
  EXPECT_EQ("taldrum.ini\n", Listing(dir_.path()));
}

TEST_F(MemIniFilePosixTest, UpdateFileThroughARegularFileFails) {
  WriteFileBytes(dir_ / "plain", "former");
  const std::string path = dir_ / "plain/taldrum.ini";
  MemIniFile ini = MemIniFile::FromText("[s]\nk=1\n", path);
  EXPECT_EQ("Cannot create file \"" + path + "\". Not a directory",
            ErrorOf([&] { ini.UpdateFile(); }));
  EXPECT_EQ("former", ReadFileBytes(dir_ / "plain"));
}

TEST_F(MemIniFilePosixTest, UpdateFileWithoutPathFails) {
  MemIniFile ini = MemIniFile::FromText("[s]\nk=1\n");
  EXPECT_EQ("Cannot create file \"\". No such file or directory",
            ErrorOf([&] { ini.UpdateFile(); }));
}

TEST_F(MemIniFilePosixTest, UpdateFileOfAReadOnlyFileFails) {
  const std::string former = "[taldrum]\r\nport=1\r\n\r\n";
  WriteFileBytes(path_, former);
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0444));
  // In a folder the user may write, the rename would replace the read-only file: only its own
  // bits stop the save.
  for (const mode_t folder_mode : {0755, 0777}) {
    SCOPED_TRACE(folder_mode == 0777 ? "writable folder" : "folder not writable");
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), folder_mode));
    std::string out = InChild([&] {
      std::string dropped = DropRoot();
      if (!dropped.empty()) return dropped;
      MemIniFile ini(path_);
      ini.WriteString("taldrum", "port", "2");
      return ErrorOf([&] { ini.UpdateFile(); });
    });
    ::chmod(dir_.path().c_str(), 0755);
    SKIP_IF_ASKED(out);
    EXPECT_EQ("Cannot create file \"" + path_ + "\". Permission denied", out);
    EXPECT_EQ(former, ReadFileBytes(path_));
    EXPECT_EQ("taldrum.ini\n", Listing(dir_.path()));
  }
}

// The link stays a link, and the file it names gets the new text with its own permissions.
TEST_F(MemIniFilePosixTest, UpdateFileThroughASymbolicLinkKeepsTheLink) {
  std::filesystem::create_directory(dir_ / "real");
  const struct {
    const char* name;
    std::string target;
  } cases[] = {
      {"absolute link", dir_ / "real/settings.ini"},
      {"relative link", "real/settings.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    WriteFileBytes(dir_ / "real/settings.ini", "[taldrum]\nport=1\n");
    ASSERT_EQ(0, ::chmod((dir_ / "real/settings.ini").c_str(), 0640));
    std::filesystem::create_symlink(c.target, path_);
    MemIniFile ini(path_);
    ini.WriteString("taldrum", "port", "2");
    ini.UpdateFile();
    EXPECT_TRUE(std::filesystem::is_symlink(path_));
    EXPECT_EQ(c.target, std::filesystem::read_symlink(path_).string());
    EXPECT_EQ("[taldrum]\r\nport=2\r\n\r\n", ReadFileBytes(dir_ / "real/settings.ini"));
    EXPECT_EQ("settings.ini\n", Listing(dir_ / "real"));
    struct stat st;
    ASSERT_EQ(0, ::stat((dir_ / "real/settings.ini").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
  }
}

TEST_F(MemIniFilePosixTest, UpdateFileOnAReadOnlyFileSystemFails) {
  const std::string mnt = dir_ / "mnt";
  std::filesystem::create_directory(mnt);
  const std::string path = mnt + "/taldrum.ini";
  const std::string former = "[taldrum]\r\nport=1\r\n\r\n";
  std::string out = InChild([&] {
    std::string mounted = MountTmpfs(mnt, "size=64k");
    if (!mounted.empty()) return mounted;
    WriteFileBytes(path, former);
    if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("SKIP: cannot remount read-only: ") + std::strerror(errno);
    }
    MemIniFile ini(path);
    ini.WriteString("taldrum", "port", "2");
    return ErrorOf([&] { ini.UpdateFile(); }) + "\n" + ReadFileBytes(path) + Listing(mnt);
  });
  SKIP_IF_ASKED(out);
  EXPECT_EQ(
      "Cannot create file \"" + path + "\". Read-only file system\n" + former + "taldrum.ini\n",
      out);
}

TEST_F(MemIniFilePosixTest, UpdateFileOnAFullFileSystemGivesStreamWriteError) {
  const std::string mnt = dir_ / "mnt";
  std::filesystem::create_directory(mnt);
  const std::string path = mnt + "/taldrum.ini";
  const std::string former = "[taldrum]\r\nport=1\r\n\r\n";
  std::string out = InChild([&] {
    std::string mounted = MountTmpfs(mnt, "size=16k");
    if (!mounted.empty()) return mounted;
    WriteFileBytes(path, former);
    MemIniFile ini(path);
    ini.WriteString("only_substrings", "0", std::string(256 * 1024, 'a'));
    return ErrorOf([&] { ini.UpdateFile(); }) + "\n" + ReadFileBytes(path) + Listing(mnt);
  });
  SKIP_IF_ASKED(out);
  EXPECT_EQ("Stream write error\n" + former + "taldrum.ini\n", out);
}

}  // namespace
}  // namespace taldrum
