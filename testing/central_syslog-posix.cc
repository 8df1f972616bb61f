/*
 * Runs a real rsyslogd as a child process, so that tests can check what a genuine server received.
 * The constructor writes its configuration with two free loopback ports, Start forks the daemon
 * and polls the TCP port, and Stop ends and reaps it. The daemon appends raw messages to
 * central.log in the folder, which Received and Numbers read back. The process id is the shared
 * state: positive while there is a child to stop, -1 otherwise.
 */
#include "testing/central_syslog-posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "testing/test_util.h"

namespace taldrum::testing {

namespace {

// Probes with a real connection, closed at once without sending a byte; loopback refuses it while
// nobody listens on the port.
bool Answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return answers;
}

}  // namespace

std::string CentralSyslog::Program() {
  for (const char* path : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd", "/usr/local/sbin/rsyslogd"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

CentralSyslog::CentralSyslog(const std::string& folder)
    : folder_(folder), tcp_port_(FreeTcpPort()), udp_port_(FreeUdpPort()) {
  WriteFileBytes(
      folder_ + "rsyslog.conf",
      "global(workDirectory=\"" + folder_ +
          "\")\n"
          // A stop writes everything taken before it ends: what rsyslog drops from its own
          // queue at a stop (after 1.5 s by default) no sender could ever see or resend.
          "main_queue(queue.timeoutShutdown=\"60000\")\n"
          "module(load=\"imtcp\")\n"
          "module(load=\"imudp\")\n"
          "input(type=\"imtcp\" port=\"" +
          std::to_string(tcp_port_) +
          "\" address=\"127.0.0.1\")\n"
          "input(type=\"imudp\" port=\"" +
          std::to_string(udp_port_) +
          "\" address=\"127.0.0.1\")\n"
          "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
          "action(type=\"omfile\" file=\"" +
          folder_ + "central.log\" template=\"raw\")\n");
}

CentralSyslog::~CentralSyslog() { Stop(); }

void CentralSyslog::Start() {
  if (pid_ > 0) return;
  // The strings are built before the fork, because allocating memory in the child could deadlock
  // on a lock that another thread held.
  const std::string program = Program();
  const std::string conf = folder_ + "rsyslog.conf";
  const std::string pidfile = folder_ + "rsyslogd.pid";
  const std::string out_path = folder_ + "rsyslogd.out";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only what is safe between fork and exec in a process with threads.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), "-n", "-f", conf.c_str(), "-i", pidfile.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Answers(tcp_port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the child, so the id is dropped; a later Stop must not signal a
      // number the system may give to another process.
      pid_ = -1;
      throw std::runtime_error("rsyslogd ended at once: " +
                               ReadFileBytes(folder_ + "rsyslogd.out"));
    }
    // The child still runs here and its id is kept, so that Stop or the destructor can end it.
    if (std::chrono::steady_clock::now() > until)
      throw std::runtime_error("rsyslogd does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void CentralSyslog::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string CentralSyslog::Received() const { return ReadFileBytes(folder_ + "central.log"); }

std::map<long, int> CentralSyslog::Numbers() const {
  std::map<long, int> numbers;
  const std::string text = Received();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // still being written
    const size_t blank = text.rfind(' ', end);
    // rfind may run back into an earlier line: in "a 7\nb\n" the second line starts at 4, but the
    // blank found is at 1, so the line is skipped.
    if (blank != std::string::npos && blank >= start) {
      // strtol stops at the line break, so "msg 12" counts for 12; a last word without leading
      // digits counts for 0.
      ++numbers[std::strtol(text.c_str() + blank + 1, nullptr, 10)];
    }
    start = end + 1;
  }
  return numbers;
}

}  // namespace taldrum::testing
