// The service host on Linux: a foreground process that systemd runs as a Type=notify service, and
// the install and uninstall of its unit.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/scoped_fd-posix.h"
#include "core/platform.h"
#include "service/service.h"
#include "service/systemd_unit.h"

namespace taldrum {

namespace {

// The one place where a failed system call becomes the failure text of a run.
[[noreturn]] void ThrowSystemFailure(int code, const std::string& what) {
  throw Error(SystemFailureText(code, SystemErrorText(code), "\n") + " (" + what + ")");
}

// Sends one state to the socket systemd named in NOTIFY_SOCKET; nothing when it named none. A
// failure is told on standard error (the journal) and the service goes on.
void NotifySystemd(const std::string& state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return;
  const std::string path = name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A name starting with "@" is in the abstract namespace: a leading NUL, and no NUL at the end.
  const bool abstract = path[0] == '@';
  if ((path[0] != '/' && !abstract) || path.size() + (abstract ? 0 : 1) > sizeof address.sun_path) {
    std::cerr << "Cannot notify systemd of " << state << ": unusable NOTIFY_SOCKET \"" << path
              << "\"" << std::endl;
    return;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  if (abstract) address.sun_path[0] = '\0';
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  ScopedFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    std::cerr << "Cannot notify systemd of " << state << ": " << SystemErrorText(errno)
              << std::endl;
  }
}

// The first of `candidates` that can be run; empty when none can.
std::string FindProgram(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// Runs a system tool and waits for it; throws Error naming the command when it did not succeed.
// The tool gets a fixed environment and default signal handling, whatever this process has.
void RunCommand(const std::vector<std::string>& candidates, const std::vector<std::string>& args) {
  const std::string program = FindProgram(candidates);
  std::string shown = candidates.front();
  for (const std::string& arg : args) shown += " " + arg;
  if (program.empty()) throw Error("\"" + shown + "\" cannot be run: the program is missing");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char path_variable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* environment[] = {path_variable, nullptr};

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &stop_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int spawned =
      posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environment);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    throw Error("\"" + shown + "\" cannot be run: " + SystemErrorText(spawned));
  }
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowSystemFailure(errno, "waitpid");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) {
    throw Error("\"" + shown + "\" ended with exit code " + std::to_string(WEXITSTATUS(status)));
  }
  throw Error("\"" + shown + "\" was ended by signal " + std::to_string(WTERMSIG(status)));
}

const std::vector<std::string> kSystemctl = {"/usr/bin/systemctl", "/bin/systemctl"};
const std::vector<std::string> kUseradd = {"/usr/sbin/useradd", "/sbin/useradd"};

std::string UnitPath() { return std::string(kUnitFolder) + kUnitName; }

// The service account, created as a system user without login or home when it is missing.
passwd ServiceAccount() {
  if (const passwd* account = ::getpwnam(kServiceUser)) return *account;
  RunCommand(kUseradd,
             {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
              "--shell", "/usr/sbin/nologin", "--comment", kServiceDisplayName, kServiceUser});
  const passwd* account = ::getpwnam(kServiceUser);
  if (account == nullptr) {
    throw Error(std::string("the user \"") + kServiceUser + "\" was added but cannot be found");
  }
  return *account;
}

// The default ACL of the folder, as the kernel's POSIX ACL attribute holds it: little-endian
// entries behind a version word, sorted by tag and then id. Files and folders made in the folder,
// by the service or by a window run as root, are then the service's to append to, readable by
// the group adm (as Debian's logs are), and nobody else's.
std::string DefaultAcl(gid_t service_group) {
  enum : uint16_t { kUserObj = 0x01, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20 };
  constexpr uint32_t kNoId = 0xFFFFFFFF;
  std::string attribute;
  const auto put = [&attribute](uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) attribute += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const auto entry = [&put](uint16_t tag, uint16_t permissions, uint32_t id) {
    put(tag, 2);
    put(permissions, 2);
    put(id, 4);
  };
  put(2, 4);
  entry(kUserObj, 7, kNoId);
  entry(kGroupObj, 0, kNoId);
  std::vector<std::pair<uint32_t, uint16_t>> groups = {{service_group, 7}};
  if (const group* adm = ::getgrnam("adm")) {
    if (adm->gr_gid != service_group) groups.push_back({adm->gr_gid, 5});
  }
  std::sort(groups.begin(), groups.end());
  for (const auto& [id, permissions] : groups) entry(kGroup, permissions, id);
  entry(kMask, 7, kNoId);
  entry(kOther, 0, kNoId);
  return attribute;
}

// Lets the service account create its logs and message files in the executable's folder. The
// folder keeps its owner and gets the sticky bit, so the account cannot replace the executable or
// the settings, which root runs too. Logs that this or an earlier run created as root are handed
// to the account, which appends to them.
void GrantFolder(const std::string& directory, const passwd& account) {
  struct stat folder;
  if (::stat(directory.c_str(), &folder) != 0) ThrowSystemFailure(errno, directory);
  if (::chown(directory.c_str(), static_cast<uid_t>(-1), account.pw_gid) != 0) {
    ThrowSystemFailure(errno, directory);
  }
  if (::chmod(directory.c_str(), (folder.st_mode & 07777) | S_IRWXG | S_ISVTX) != 0) {
    ThrowSystemFailure(errno, directory);
  }
  // A file system without ACLs keeps the unit's umask alone: the service's files are then its
  // group's, and what root makes there is root's.
  const std::string acl = DefaultAcl(account.pw_gid);
  if (::setxattr(directory.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0 &&
      errno != ENOTSUP) {
    ThrowSystemFailure(errno, directory);
  }
  for (const char* name : {"audit.log", "error.log"}) {
    const std::string path = directory + "/" + name;
    struct stat file;
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
    if (::lchown(path.c_str(), account.pw_uid, account.pw_gid) != 0 ||
        ::chmod(path.c_str(), S_IRUSR | S_IWUSR | S_IRGRP) != 0) {
      ThrowSystemFailure(errno, path);
    }
  }
}

void WriteNewFile(const std::string& path, const std::string& content) {
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) ThrowSystemFailure(errno, path);
  const char* data = content.data();
  size_t left = content.size();
  int failure = 0;
  while (left > 0 && failure == 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
  if (fd.Close() != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(path.c_str());
    ThrowSystemFailure(failure, path);
  }
}

void InstallUnit() {
  const std::string unit = UnitPath();
  const std::optional<std::string> path = ExecutablePath();
  if (!path) ThrowSystemFailure(errno, "/proc/self/exe");
  const std::string& executable = *path;
  std::string directory = executable.substr(0, executable.rfind('/'));
  if (directory.empty()) directory = "/";
  const std::string text = SystemdUnitText(executable, directory);
  struct stat existing;
  if (::lstat(unit.c_str(), &existing) == 0) ThrowSystemFailure(EEXIST, unit);
  const passwd account = ServiceAccount();
  GrantFolder(directory, account);
  WriteNewFile(unit, text);
  try {
    RunCommand(kSystemctl, {"--quiet", "enable", kUnitName});
  } catch (const Error& error) {
    throw Error("the unit " + unit + " was written but could not be enabled: " + error.what());
  }
}

void UninstallUnit() {
  const std::string unit = UnitPath();
  struct stat existing;
  if (::lstat(unit.c_str(), &existing) != 0) ThrowSystemFailure(errno, unit);
  // Disabled first: a unit that could not be disabled stays, so that the run can be repeated.
  RunCommand(kSystemctl, {"--quiet", "disable", kUnitName});
  if (::unlink(unit.c_str()) != 0) ThrowSystemFailure(errno, unit);
}

// True when systemd runs the process and reads its standard error into the journal.
bool UnderSystemd() {
  for (const char* name : {"JOURNAL_STREAM", "INVOCATION_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// One line on standard error, under systemd as one journal entry: the priority as a "<n>" prefix
// that journald reads (3: error, 6: info). The text stays on one line, whatever line breaks a
// system's error text brings.
void WriteJournalLine(int priority, std::string_view text) {
  std::string line = UnderSystemd() ? "<" + std::to_string(priority) + ">" : std::string();
  for (char c : text) line += c == '\r' || c == '\n' ? ' ' : c;
  line += '\n';
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

class PosixTaldrum : public TTaldrum {
 public:
  PosixTaldrum() {
    // Blocked before any thread exists, so every thread inherits it and the signals reach only
    // the one thread that waits for them. One that comes during the start-up waits there and is
    // acted on as soon as the start-up is done. A hang-up asks for the settings to be applied
    // anew: administrators and log rotation send it by habit, and it must not end the service.
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  MainThreadQueue& MainThread() override { return loop_; }

  void HandleException(const std::string& message) override { std::cerr << message << std::endl; }

  std::function<void(std::string_view log, std::string_view text)> LogLine() override {
    if (!UnderSystemd()) return {};
    return [](std::string_view log, std::string_view text) {
      WriteJournalLine(log == "error" ? 3 : 6, text);
    };
  }

  int Execute(const CommandLine& command_line, ServiceReceiver& receiver) override {
    switch (command_line.run) {
      case ServiceRun::kInstall:
        return Register(InstallUnit, kInstalledText, InstallFailedText, command_line.silent);
      case ServiceRun::kUninstall:
        return Register(UninstallUnit, kUninstalledText, UninstallFailedText, command_line.silent);
      case ServiceRun::kService:
        break;
    }
    return RunService(receiver);
  }

 private:
  int Register(void (*action)(), const char* success, std::string (*failed)(std::string_view),
               bool silent) {
    try {
      action();
    } catch (const Error& error) {
      std::cerr << failed(error.what()) << std::endl;
      return kExitFailure;
    }
    if (!silent) std::cout << success << std::endl;
    return 0;
  }

  // The receiver already listens, or has failed to: systemd learns that the service is up, or
  // sees it end as failed with the reason in the journal (the receiver's error line is there
  // already). A reload that leaves the receiver unable to listen ends the run the same way.
  int RunService(ServiceReceiver& receiver) {
    if (!Listening(receiver)) return kExitFailure;
    NotifySystemd("READY=1");
    std::atomic<bool> failed{false};
    PostedWork reload([&] {
      receiver.Reload();
      if (Listening(receiver)) {
        NotifySystemd("READY=1");
      } else {
        failed = true;
        loop_.Quit();
      }
    });
    std::atomic<bool> done{false};
    std::thread signals([&] {
      for (;;) {
        int signal_number;
        sigwait(&signals_, &signal_number);
        if (done) return;
        if (signal_number == SIGHUP) {
          NotifySystemd("RELOADING=1");
          loop_.Post(reload);
          continue;
        }
        NotifySystemd("STOPPING=1");
        loop_.Quit();
        return;
      }
    });
    loop_.Run();
    if (failed) {
      // The signal thread still waits: a signal of our own ends it, and nothing else sees it.
      done = true;
      ::pthread_kill(signals.native_handle(), SIGTERM);
    }
    signals.join();
    return failed ? kExitFailure : 0;
  }

  // True when the receiver listens on every port its settings ask for; else says why where
  // systemd shows it.
  bool Listening(const ServiceReceiver& receiver) {
    const std::string& failure = receiver.StartFailure();
    if (failure.empty()) return true;
    const std::string status = "The receiver cannot listen: " + failure;
    std::string shown;
    for (char c : status) shown += c == '\r' || c == '\n' ? ' ' : c;
    NotifySystemd("STATUS=" + shown);
    WriteJournalLine(3, status);
    return false;
  }

  sigset_t signals_;
  EventLoop loop_;
};

}  // namespace

const bool kAnswersInformationRequests = true;

std::unique_ptr<TTaldrum> CreateTaldrum() { return std::make_unique<PosixTaldrum>(); }

}  // namespace taldrum
