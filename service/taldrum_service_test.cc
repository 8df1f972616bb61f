// taldrum_service as systemd and an administrator meet it: the built program, copied into a
// temporary folder, run in the foreground with a notify socket, and installed and uninstalled
// inside a mount namespace whose /etc is a throw-away copy.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/program_info.h"
#include "service/service.h"
#include "service/systemd_unit.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

namespace fs = std::filesystem;
using testing::FreeUdpPort;
using testing::LogTexts;
using testing::ReadFileBytes;
using testing::SendDatagram;
using testing::TempDir;
using testing::WriteFileBytes;

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A program started with its standard output and error in files of `dir`.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          const std::string& dir)
      : out_(dir + "stdout.txt"), err_(dir + "stderr.txt") {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  void Signal(int signal_number) { ::kill(pid_, signal_number); }
  /// Waits for the end; a program still running after 30 s is killed and reported with exit
  /// code -1, so a hang fails the test rather than holding it.
  Outcome Wait() {
    Outcome outcome;
    int status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t ended = 0;
    while (pid_ > 0 && (ended = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == pid_) {
      outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    outcome.out = ReadFileBytes(out_);
    outcome.err = ReadFileBytes(err_);
    return outcome;
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
  std::string err_;
};

// The datagram socket systemd would listen on; `name` is a path or "@" + an abstract name.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      ++length;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  /// The next state sent, or "" after 10 seconds without one.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "";
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_;
  bool bound_ = false;
};

class ForegroundRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(TALDRUM_SERVICE_PATH, executable_);
    port_ = FreeUdpPort();
    WriteFileBytes(dir_ / "taldrum.ini",
                   "[taldrum]\nport=" + std::to_string(port_) + "\nfile_name_format=%\\'m.log'\n");
  }

  std::vector<std::string> StartUpLines() const {
    return {"Starting", "File format = %\\'m.log'",
            "Syslog port = UDP " + std::to_string(port_) + ", active",
            "File name change interval = 0 ms, inactive"};
  }

  TempDir dir_;
  const std::string executable_ = dir_ / "taldrum_service";
  int port_ = 0;
};

// A run under systemd: ready once the receiver listens, stopping before the receiver goes.
TEST_F(ForegroundRunTest, NotifiesSystemdReceivesAndStopsOnASignal) {
  struct Case {
    std::string socket;
    int signal_number;
  };
  const Case cases[] = {
      {"@taldrum-test-" + std::to_string(::getpid()), SIGTERM},
      {dir_ / "notify.sock", SIGINT},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    fs::remove(dir_ / "audit.log");
    NotifySocket notify(c.socket);
    ASSERT_TRUE(notify.bound());
    Process process({executable_}, {"NOTIFY_SOCKET=" + c.socket}, dir_.path());
    ASSERT_TRUE(process.started());
    ASSERT_EQ(notify.Next(), "READY=1");
    // Ready comes after the start-up: the port is open and its lines are written.
    EXPECT_EQ(LogTexts(dir_ / "audit.log"), StartUpLines());
    const std::string text = "service message " + std::to_string(++round);
    SendDatagram("127.0.0.2", port_, text);
    EXPECT_TRUE(WaitFor([&] {
      return ReadFileBytes(dir_ / "127.0.0.2/m.log").find(text + "\r\n") != std::string::npos;
    }));
    process.Signal(c.signal_number);
    EXPECT_EQ(notify.Next(), "STOPPING=1");
    const Outcome outcome = process.Wait();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    std::vector<std::string> expected = StartUpLines();
    expected.push_back("Exiting");
    EXPECT_EQ(LogTexts(dir_ / "audit.log"), expected);
  }
}

// The service deletes old message files at its start when keep_days asks, and only those.
TEST_F(ForegroundRunTest, KeepDaysRemovesOldMessageFilesAtTheStart) {
  WriteFileBytes(dir_ / "taldrum.ini", "[taldrum]\nport=" + std::to_string(port_) +
                                           "\nfile_name_format=%\\yyyymmdd'.log'\nkeep_days=7\n");
  const auto age = [&](const std::string& name, int days) {
    WriteFileBytes(dir_ / name, "x\r\n");
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  age("10.0.0.1/20241101.log", 30);
  age("10.0.0.1/20241215.log", 1);
  age("10.0.0.2/20241101.log", 30);
  age("10.0.0.2/notes.txt", 30);
  age("error.log", 30);
  Process process({executable_}, {}, dir_.path());
  ASSERT_TRUE(process.started());
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(dir_ / "10.0.0.2/20241101.log"); }));
  process.Signal(SIGTERM);
  const Outcome outcome = process.Wait();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(fs::exists(dir_ / "10.0.0.1/20241101.log"));
  EXPECT_TRUE(fs::exists(dir_ / "10.0.0.1/20241215.log"));
  EXPECT_TRUE(fs::exists(dir_ / "10.0.0.2/notes.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "error.log"));
  const std::vector<std::string> audit = LogTexts(dir_ / "audit.log");
  ASSERT_EQ(audit.size(), 6u);
  EXPECT_EQ(audit[4].rfind("Retention: 2 files removed (6 bytes), older than ", 0), 0u) << audit[4];
  EXPECT_EQ(audit[5], "Exiting");
}

// A stop signal that comes while a long settings file is read ends the run as soon as the
// start-up is done, with the usual shut-down. Reading the lists once cost time in the square of
// their length: 300,000 entries took many minutes, and the signal waited for all of them.
TEST_F(ForegroundRunTest, AStopDuringALongStartUpEndsTheRun) {
  std::string settings = ReadFileBytes(dir_ / "taldrum.ini") + "[ignore_substrings]\n";
  for (int i = 0; i < 300000; ++i) {
    settings += std::to_string(i) + "=entry " + std::to_string(i) + "\n";
  }
  WriteFileBytes(dir_ / "taldrum.ini", settings);
  Process process({executable_}, {}, dir_.path());
  ASSERT_TRUE(process.started());
  ASSERT_TRUE(WaitFor([&] { return !LogTexts(dir_ / "audit.log").empty(); }));
  process.Signal(SIGTERM);
  const Outcome outcome = process.Wait();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.err, "");
  std::vector<std::string> expected = StartUpLines();
  expected.push_back("Exiting");
  EXPECT_EQ(LogTexts(dir_ / "audit.log"), expected);
}

// No open waits: a FIFO where the settings, a log or a message file should be costs an error
// line, and the run ends: at once when the start-up could not listen, else on the first SIGTERM.
TEST_F(ForegroundRunTest, AFifoInPlaceOfAFileHoldsNothing) {
  const std::string cannot_open =
      "Create: Cannot open file \"" + (dir_ / "taldrum.ini") + "\". Permission denied";
  struct Case {
    std::string fifo;
    std::vector<std::string> audit;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"taldrum.ini", {"Starting", "Exiting"}, {cannot_open}},
      {"audit.log", {}, {"Create: File access denied", "Destroy: File access denied"}},
      {"127.0.0.2/m.log",
       {"Starting", "File format = %\\'m.log'",
        "Syslog port = UDP " + std::to_string(port_) + ", active",
        "File name change interval = 0 ms, inactive", "Exiting"},
       {"LogMessage: File access denied"}},
  };
  const std::string settings = ReadFileBytes(dir_ / "taldrum.ini");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo);
    for (const char* name : {"taldrum.ini", "audit.log", "error.log", "127.0.0.2/m.log"}) {
      fs::remove(dir_ / name);
    }
    fs::create_directories(dir_ / "127.0.0.2");
    ASSERT_EQ(::mkfifo((dir_ / c.fifo).c_str(), 0644), 0);
    if (c.fifo != "taldrum.ini") WriteFileBytes(dir_ / "taldrum.ini", settings);
    Process process({executable_}, {}, dir_.path());
    ASSERT_TRUE(process.started());
    int exit_code = 0;
    if (c.fifo == "127.0.0.2/m.log") {
      ASSERT_TRUE(WaitFor([&] { return LogTexts(dir_ / "audit.log").size() == 4; }));
      SendDatagram("127.0.0.2", port_, "to the FIFO");
      ASSERT_TRUE(WaitFor([&] { return !LogTexts(dir_ / "error.log").empty(); }));
      SendDatagram("127.0.0.3", port_, "next");
      EXPECT_TRUE(WaitFor([&] { return ReadFileBytes(dir_ / "127.0.0.3/m.log") == "next\r\n"; }));
      process.Signal(SIGTERM);
    } else {
      // A start-up that ended before the port was opened listens nowhere: the run fails by
      // itself rather than pass for a receiver.
      exit_code = kExitFailure;
    }
    const Outcome outcome = process.Wait();
    EXPECT_EQ(outcome.exit_code, exit_code);
    if (c.fifo != "audit.log") {
      EXPECT_EQ(LogTexts(dir_ / "audit.log"), c.audit);
    }
    EXPECT_EQ(LogTexts(dir_ / "error.log"), c.errors);
  }
}

// Started by hand there is nobody to notify; a socket name that cannot be used is told on
// standard error and the receiver still runs.
TEST_F(ForegroundRunTest, RunsWithoutOrWithAnUnusableNotifySocket) {
  const std::string too_long = "/" + std::string(200, 'x');
  struct Case {
    std::vector<std::string> environment;
    std::string err;
  };
  const Case cases[] = {
      {{}, ""},
      {{"NOTIFY_SOCKET="}, ""},
      {{"NOTIFY_SOCKET=relative"},
       "Cannot notify systemd of READY=1: unusable NOTIFY_SOCKET \"relative\"\n"
       "Cannot notify systemd of STOPPING=1: unusable NOTIFY_SOCKET \"relative\"\n"},
      {{"NOTIFY_SOCKET=" + too_long},
       "Cannot notify systemd of READY=1: unusable NOTIFY_SOCKET \"" + too_long + "\"\n" +
           "Cannot notify systemd of STOPPING=1: unusable NOTIFY_SOCKET \"" + too_long + "\"\n"},
      {{"NOTIFY_SOCKET=" + (dir_ / "nobody-listens")},
       "Cannot notify systemd of READY=1: No such file or directory\n"
       "Cannot notify systemd of STOPPING=1: No such file or directory\n"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.empty() ? "no NOTIFY_SOCKET" : c.environment[0]);
    fs::remove(dir_ / "audit.log");
    Process process({executable_}, c.environment, dir_.path());
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(WaitFor([&] { return LogTexts(dir_ / "audit.log").size() == 4; }));
    const std::string text = "by hand " + std::to_string(++round);
    SendDatagram("127.0.0.3", port_, text);
    EXPECT_TRUE(WaitFor([&] {
      return ReadFileBytes(dir_ / "127.0.0.3/m.log").find(text + "\r\n") != std::string::npos;
    }));
    process.Signal(SIGTERM);
    const Outcome outcome = process.Wait();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(LogTexts(dir_ / "audit.log").back(), "Exiting");
  }
}

// --help and --version answer before anything starts: no receiver, so no log line and no port,
// and no install either when a switch stands beside them.
TEST_F(ForegroundRunTest, AnswersHelpAndVersionWithoutStarting) {
  const std::vector<std::vector<std::string>> runs = {
      {"--help"}, {"--version"}, {"/install", "--version"}, {"--help", "/uninstall"}};
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(arguments.front());
    std::vector<std::string> argv = {executable_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Process process(argv, {}, dir_.path());
    ASSERT_TRUE(process.started());
    const Outcome outcome = process.Wait();
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out,
              InformationText(Program::kService, arguments, dir_.path()).value_or("no text"));
    EXPECT_FALSE(fs::exists(dir_ / "audit.log"));
  }
}

// A typo must not start a second receiver: an argument that is none of the switches starts
// nothing, writes no file and says how the program is used.
TEST_F(ForegroundRunTest, RefusesArgumentsItDoesNotKnow) {
  const std::vector<std::vector<std::string>> runs = {
      {"--bogus"}, {"-v"}, {"install"}, {"/install:now"}, {"--install"}, {"/silent", "-x"}};
  for (const std::vector<std::string>& arguments : runs) {
    SCOPED_TRACE(arguments.back());
    std::vector<std::string> argv = {executable_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Process process(argv, {}, dir_.path());
    ASSERT_TRUE(process.started());
    const Outcome outcome = process.Wait();
    EXPECT_EQ(outcome.exit_code, kExitUsage);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "taldrum_service: unknown argument \"" +
                               (arguments.back() == "-x" ? "-x" : arguments.front()) + "\"\n" +
                               UsageLine(Program::kService) +
                               "\nTry \"taldrum_service --help\" for more information.\n");
    EXPECT_FALSE(fs::exists(dir_ / "audit.log"));
    EXPECT_FALSE(fs::exists(dir_ / "error.log"));
  }
  Process help({executable_, "-h"}, {}, dir_.path());
  const Outcome outcome = help.Wait();
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, InformationText(Program::kService, {"--help"}, dir_.path()).value_or(""));
}

// A receiver that cannot open a port it is asked for must not pass for a running service:
// systemd gets no READY=1 but the reason, the journal the error line, and the run fails. Every
// audit and error line reaches the journal with its priority.
TEST_F(ForegroundRunTest, ARunThatCannotListenFailsAndSaysWhy) {
  const int held_udp = FreeUdpPort();
  testing::PortHolder udp_holder(held_udp);
  ASSERT_TRUE(udp_holder.holding());
  const int held_tcp = testing::FreeTcpPort();
  testing::TcpPortHolder tcp_holder(held_tcp);
  ASSERT_TRUE(tcp_holder.holding());
  const std::string bind_error = "Could not bind socket. Address and port are already in use.";
  const std::string free_tcp = std::to_string(testing::FreeTcpPort());
  struct Case {
    std::string settings;
    std::string failure;  // "": the run listens and ends on SIGTERM
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"port=" + std::to_string(held_udp),
       bind_error,
       {"<6>Starting", "<6>File format = ", "<3>Create: " + bind_error,
        "<3>The receiver cannot listen: " + bind_error, "<6>Exiting"}},
      {"port=" + std::to_string(held_udp) + "\ntcp_port=" + free_tcp,
       bind_error,
       {"<6>Starting", "<6>File format = ", "<3>Create: " + bind_error,
        "<6>Syslog port = TCP " + free_tcp + ", active",
        "<3>The receiver cannot listen: " + bind_error, "<6>Exiting"}},
      {"port=0\ntcp_port=" + std::to_string(held_tcp),
       "TCP: " + bind_error,
       {"<6>Starting", "<6>File format = ", "<6>Syslog port = UDP 0, inactive",
        "<3>Create: TCP: " + bind_error,
        "<6>Syslog port = TCP " + std::to_string(held_tcp) + ", inactive",
        "<6>File name change interval = 0 ms, inactive",
        "<3>The receiver cannot listen: TCP: " + bind_error, "<6>Exiting"}},
      // Nothing asked to listen: a start that succeeds.
      {"port=0",
       "",
       {"<6>Starting", "<6>File format = ", "<6>Syslog port = UDP 0, inactive",
        "<6>File name change interval = 0 ms, inactive", "<6>Exiting"}},
  };
  const std::string socket = "@taldrum-test-fail-" + std::to_string(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    for (const char* name : {"audit.log", "error.log"}) fs::remove(dir_ / name);
    WriteFileBytes(dir_ / "taldrum.ini", "[taldrum]\n" + c.settings + "\n");
    NotifySocket notify(socket);
    ASSERT_TRUE(notify.bound());
    Process process({executable_}, {"NOTIFY_SOCKET=" + socket, "JOURNAL_STREAM=8:1234"},
                    dir_.path());
    ASSERT_TRUE(process.started());
    if (c.failure.empty()) {
      ASSERT_EQ(notify.Next(), "READY=1");
      process.Signal(SIGTERM);
      EXPECT_EQ(notify.Next(), "STOPPING=1");
    } else {
      EXPECT_EQ(notify.Next(), "STATUS=The receiver cannot listen: " + c.failure);
    }
    const Outcome outcome = process.Wait();
    EXPECT_EQ(outcome.exit_code, c.failure.empty() ? 0 : kExitFailure);
    std::string journal;
    for (const std::string& line : c.journal) journal += line + "\n";
    EXPECT_EQ(outcome.err, journal);
    EXPECT_EQ(LogTexts(dir_ / "audit.log").back(), "Exiting");
  }
}

// SIGHUP (systemctl reload) starts the receiver anew with the settings as they are then, in the
// same process. Ports that stay are kept open throughout, so a sender that goes on sending loses
// nothing; a new port is listened on afterwards; a reload that cannot listen fails the run.
TEST_F(ForegroundRunTest, AHangUpAppliesChangedSettingsLosingNothing) {
  const std::string socket = "@taldrum-test-reload-" + std::to_string(::getpid());
  NotifySocket notify(socket);
  ASSERT_TRUE(notify.bound());
  Process process({executable_}, {"NOTIFY_SOCKET=" + socket}, dir_.path());
  ASSERT_TRUE(process.started());
  ASSERT_EQ(notify.Next(), "READY=1");

  // Numbered datagrams, about 20,000 a second, with a reload that adds a TCP port halfway.
  const int tcp_port = testing::FreeTcpPort();
  const std::string settings = ReadFileBytes(dir_ / "taldrum.ini");
  constexpr int kCount = 20000;
  for (int i = 0; i < kCount; ++i) {
    if (i == kCount / 2) {
      WriteFileBytes(dir_ / "taldrum.ini", settings + "tcp_port=" + std::to_string(tcp_port) + "\n");
      process.Signal(SIGHUP);
    }
    SendDatagram("127.0.0.2", port_, "n" + std::to_string(i));
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(notify.Next(), "RELOADING=1");
  EXPECT_EQ(notify.Next(), "READY=1");
  std::string expected;
  for (int i = 0; i < kCount; ++i) expected += "n" + std::to_string(i) + "\r\n";
  EXPECT_TRUE(WaitFor([&] { return ReadFileBytes(dir_ / "127.0.0.2/m.log") == expected; }))
      << "stored " << ReadFileBytes(dir_ / "127.0.0.2/m.log").size() << " of " << expected.size()
      << " bytes";
  std::vector<std::string> audit = StartUpLines();
  audit.push_back("Exiting");
  audit.push_back("Starting");
  audit.push_back("File format = %\\'m.log'");
  audit.push_back("Syslog port = UDP " + std::to_string(port_) + ", active");
  audit.push_back("Syslog port = TCP " + std::to_string(tcp_port) + ", active");
  audit.push_back("File name change interval = 0 ms, inactive");
  EXPECT_EQ(LogTexts(dir_ / "audit.log"), audit);

  // A new UDP port: the old one is closed, the new one receives.
  const int new_port = FreeUdpPort();
  WriteFileBytes(dir_ / "taldrum.ini",
                 "[taldrum]\nport=" + std::to_string(new_port) + "\nfile_name_format=%\\'m.log'\n");
  process.Signal(SIGHUP);
  EXPECT_EQ(notify.Next(), "RELOADING=1");
  EXPECT_EQ(notify.Next(), "READY=1");
  SendDatagram("127.0.0.3", new_port, "on the new port");
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFileBytes(dir_ / "127.0.0.3/m.log") == "on the new port\r\n"; }));
  EXPECT_EQ(testing::PortHolder(port_).holding(), true);

  // A reload onto a port that another process holds ends the run as a failed start does.
  testing::PortHolder holder(port_);
  ASSERT_TRUE(holder.holding());
  WriteFileBytes(dir_ / "taldrum.ini", settings);
  process.Signal(SIGHUP);
  EXPECT_EQ(notify.Next(), "RELOADING=1");
  EXPECT_EQ(notify.Next(),
            "STATUS=The receiver cannot listen: Could not bind socket. Address and port are "
            "already in use.");
  const Outcome outcome = process.Wait();
  EXPECT_EQ(outcome.exit_code, kExitFailure);
  EXPECT_EQ(LogTexts(dir_ / "audit.log").back(), "Exiting");
  EXPECT_EQ(LogTexts(dir_ / "error.log"),
            std::vector<std::string>{
                "Create: Could not bind socket. Address and port are already in use."});
}

// Install and uninstall touch /etc: each run gets a mount namespace in which a copy of /etc
// stands in for the real one, so the unit, the enable link and the service user land in the copy.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing needs root";
    fs::create_directories(folder_);
    fs::copy_file(TALDRUM_SERVICE_PATH, executable_);
    WriteFileBytes(folder_ + "/taldrum.ini", "[taldrum]\nport=0\n");
    ASSERT_EQ(std::system(("cp -a /etc '" + etc_ + "'").c_str()), 0);
    // Whatever the machine has installed does not count here.
    fs::remove(etc_ + "/systemd/system/" + kUnitName);
    fs::remove(etc_ + "/systemd/system/multi-user.target.wants/" + kUnitName);
    if (Run({"true"}).exit_code != 0) GTEST_SKIP() << "no mount namespace can be made here";
  }

  // Runs `command` in a fresh mount namespace with the copy of /etc mounted on /etc, after
  // `prepare` (a shell command run there first).
  Outcome Run(const std::vector<std::string>& command, const std::string& prepare = "true") {
    std::vector<std::string> argv = {"unshare",
                                     "--mount",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     "mount --bind \"$0\" /etc && " + prepare + " && exec \"$@\"",
                                     etc_};
    argv.insert(argv.end(), command.begin(), command.end());
    Process process(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir_.path());
    return process.Wait();
  }

  Outcome Taldrum(const std::vector<std::string>& switches, const std::string& prepare = "true") {
    std::vector<std::string> command = {executable_};
    command.insert(command.end(), switches.begin(), switches.end());
    return Run(command, prepare);
  }

  std::string Unit() const { return etc_ + "/systemd/system/" + kUnitName; }
  std::string EnableLink() const {
    return etc_ + "/systemd/system/multi-user.target.wants/" + kUnitName;
  }

  TempDir dir_;
  const std::string etc_ = dir_ / "etc";
  // Blanks, "$" and "%" mean something to systemd; the unit must still name this folder.
  const std::string folder_ = dir_ / "tal drum $HOME ${X} %n";
  const std::string executable_ = folder_ + "/taldrum_service";
  const std::string unit_in_etc_ = std::string(kUnitFolder) + kUnitName;
};

TEST_F(InstallTest, InstallsEnablesAndUninstalls) {
  Outcome outcome = Taldrum({"/install"});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "Service installed successfully\n");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(ReadFileBytes(Unit()), SystemdUnitText(executable_, folder_));
  EXPECT_EQ(fs::read_symlink(EnableLink()).string(), unit_in_etc_);
  // systemd itself reads the unit and finds the executable in the quoted ExecStart.
  const Outcome verify = Run({"systemd-analyze", "verify", unit_in_etc_});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;

  // The service user exists in the copy only, and may write in the folder but not replace
  // what root owns there.
  EXPECT_NE(ReadFileBytes(etc_ + "/passwd").find("\ntaldrum:"), std::string::npos);
  EXPECT_EQ(ReadFileBytes("/etc/passwd").find("\ntaldrum:"), std::string::npos)
      << "the test leaked the user into the machine";
  struct stat folder;
  ASSERT_EQ(::stat(folder_.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & (S_IRWXG | S_ISVTX), static_cast<mode_t>(S_IRWXG | S_ISVTX));
  const std::string group = ReadFileBytes(etc_ + "/group");
  const size_t entry = group.find("\ntaldrum:x:");
  ASSERT_NE(entry, std::string::npos);
  EXPECT_EQ(folder.st_gid, std::stoul(group.substr(entry + 11)));
  struct stat audit;
  ASSERT_EQ(::stat((folder_ + "/audit.log").c_str(), &audit), 0);
  EXPECT_EQ(audit.st_gid, folder.st_gid);
  EXPECT_NE(audit.st_uid, 0u);
  EXPECT_EQ(audit.st_mode & 0777, 0640u);
  // What is made in the folder later is the service's group's and adm's, nobody else's.
  const Outcome acl = Run({"getfacl", "--omit-header", "--numeric", "--default", folder_});
  if (acl.exit_code == 0 && !acl.out.empty()) {
    std::map<gid_t, std::string> groups = {{folder.st_gid, "rwx"}};
    if (const struct group* adm = ::getgrnam("adm")) groups[adm->gr_gid] = "r-x";
    std::string expected = "user::rwx\ngroup::---\n";
    for (const auto& [id, rights] : groups) {
      expected += "group:" + std::to_string(id) + ":" + rights + "\n";
    }
    expected += "mask::rwx\nother::---\n\n";
    EXPECT_EQ(acl.out, expected);
  }

  // The install run held a receiver for its life, as every run does.
  EXPECT_EQ(LogTexts(folder_ + "/audit.log"),
            (std::vector<std::string>{"Starting", "File format = ", "Syslog port = UDP 0, inactive",
                                      "File name change interval = 0 ms, inactive", "Exiting"}));

  const std::string exists = InstallFailedText(
      "System Error.  Code: 17.\nFile exists (/etc/systemd/system/taldrum.service)");
  for (const auto& again :
       {std::vector<std::string>{"-INSTALL"}, std::vector<std::string>{"/install", "/silent"}}) {
    outcome = Taldrum(again);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, exists + "\n");
    EXPECT_EQ(outcome.exit_code, 1);
  }

  outcome = Taldrum({"/Uninstall"});
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "Service uninstalled successfully\n");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Unit())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(EnableLink())));

  const std::string missing = UninstallFailedText(
      "System Error.  Code: 2.\nNo such file or directory (/etc/systemd/system/taldrum.service)");
  for (const auto& again : {std::vector<std::string>{"-uninstall"},
                            std::vector<std::string>{"-uninstall", "-silent"}}) {
    outcome = Taldrum(again);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, missing + "\n");
    EXPECT_EQ(outcome.exit_code, 1);
  }

  // Silent runs say nothing when they succeed; with both switches the run installs.
  outcome = Taldrum({"/uninstall", "-SILENT", "/install"});
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(fs::exists(Unit()));
  outcome = Taldrum({"/silent", "/uninstall"});
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(fs::exists(Unit()));
}

TEST_F(InstallTest, ReportsAFailedInstallAndExitsNonZero) {
  // A unit folder that cannot be written: nothing is written, the user is told why.
  Outcome outcome =
      Taldrum({"/install", "/silent"}, "mount -t tmpfs -o ro tmpfs /etc/systemd/system");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, InstallFailedText("System Error.  Code: 30.\nRead-only file system "
                                           "(/etc/systemd/system/taldrum.service)") +
                             "\n");
  EXPECT_EQ(outcome.exit_code, 1);

  // An executable whose path systemd would refuse: nothing is written.
  const std::string odd = dir_ / "it's";
  fs::create_directories(odd);
  fs::copy_file(TALDRUM_SERVICE_PATH, odd + "/taldrum_service");
  outcome = Run({odd + "/taldrum_service", "-install"});
  EXPECT_EQ(outcome.err, InstallFailedText("The path \"" + odd +
                                           "/taldrum_service\" cannot be written in a unit file: "
                                           "it holds a quote or a backslash") +
                             "\n");
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_FALSE(fs::exists(Unit()));

  // The unit is written but systemctl cannot enable it: the run says so and fails; uninstall
  // still removes the unit.
  const std::string wants = etc_ + "/systemd/system/multi-user.target.wants";
  fs::remove_all(wants);
  WriteFileBytes(wants, "a file where a folder belongs");
  outcome = Taldrum({"/install"});
  EXPECT_EQ(outcome.out, "");
  // systemctl tells its own reason first.
  const std::string not_enabled =
      InstallFailedText(
          "the unit /etc/systemd/system/taldrum.service was written but could not "
          "be enabled: \"/usr/bin/systemctl --quiet enable taldrum.service\" "
          "ended with exit code 1") +
      "\n";
  EXPECT_TRUE(outcome.err.ends_with(not_enabled)) << outcome.err;
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(ReadFileBytes(Unit()), SystemdUnitText(executable_, folder_));
  fs::remove(wants);
  outcome = Taldrum({"/uninstall"});
  EXPECT_EQ(outcome.out, "Service uninstalled successfully\n");
  EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
}  // namespace taldrum
