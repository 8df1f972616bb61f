// taldrum_central_sink: the central server of the relay benchmark (bench/run-relay.sh). It takes
// any number of TCP connections on a loopback address, splits each one's stream into syslog
// frames (octet-counted, RFC 6587; a frame that ends at LF passes too) and appends every message
// as one line to one file, for taldrum_losscount to check. It does nothing else, so that the relay
// under test sets the pace and never the central side: one thread, reads of up to 1 MiB, one
// write of the lines per read. Ends on SIGTERM or SIGINT and prints what it took.
//
//   taldrum_central_sink --port P --out FILE [--host 127.0.0.1] [--pid-file FILE]
//                        [--expect N --done FILE]
//
// With --expect and --done, FILE is created once N messages have arrived (a message sent twice
// counts twice), so that a script need not poll the output for its end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loopback.h"
#include "core/tcp_framing.h"

namespace {

using taldrum::FrameReader;
using taldrum::bench::LoopbackAddress;

constexpr size_t kRead = 1 << 20;
constexpr size_t kLongestMessage = 64 * 1024;

volatile std::sig_atomic_t stop_requested = 0;
void RequestStop(int) { stop_requested = 1; }

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "taldrum_central_sink: %s\n", text.c_str());
  std::exit(2);
}

[[noreturn]] void FailSystem(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

uint64_t ParseNumber(const std::string& name, const char* value) {
  if (value == nullptr) Fail(name + " wants a value");
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(value, &end, 10);
  if (!*value || *end || errno || value[0] == '-') {
    Fail(name + " wants a whole number, not \"" + value + "\"");
  }
  return n;
}

/// The output file and the lines of one read, written in one go.
class Lines final : public taldrum::FrameSink {
 public:
  explicit Lines(int fd) : fd_(fd) { pending_.reserve(2 * kRead); }

  bool Take(std::string_view head, std::string_view tail) override {
    pending_.append(head);
    pending_.append(tail);
    pending_.push_back('\n');
    ++messages_;
    return true;
  }

  void Flush() {
    size_t at = 0;
    while (at < pending_.size()) {
      const ssize_t n = ::write(fd_, pending_.data() + at, pending_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) FailSystem("write");
      at += static_cast<size_t>(n);
    }
    pending_.clear();
  }

  uint64_t messages() const { return messages_; }

 private:
  const int fd_;
  std::string pending_;
  uint64_t messages_ = 0;
};

struct Connection {
  int fd;
  std::string peer;
  FrameReader reader{kLongestMessage};
};

std::string PeerText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t host = 0x7F000001;
  int port = -1;
  std::string out, pid_file, done_file;
  std::optional<uint64_t> expect;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--host") {
      if (value == nullptr) Fail(arg + " wants a value");
      const std::optional<uint32_t> address = LoopbackAddress(value);
      if (!address) {
        Fail("--host must be an IPv4 address in 127.0.0.0/8, not \"" + std::string(value) +
             "\": this tool listens nowhere else");
      }
      host = *address;
    } else if (arg == "--port") {
      const uint64_t n = ParseNumber(arg, value);
      if (n == 0 || n > 65535) Fail("--port is 1 to 65535");
      port = static_cast<int>(n);
    } else if (arg == "--out" || arg == "--pid-file" || arg == "--done") {
      if (value == nullptr) Fail(arg + " wants a value");
      (arg == "--out" ? out : arg == "--pid-file" ? pid_file : done_file) = value;
    } else if (arg == "--expect") {
      expect = ParseNumber(arg, value);
    } else {
      Fail("unknown argument " + arg);
    }
    ++i;
  }
  if (port < 0 || out.empty() || expect.has_value() != !done_file.empty()) {
    Fail(
        "usage: taldrum_central_sink --port P --out FILE [--host 127.0.0.1] [--pid-file FILE]\n"
        "                            [--expect N --done FILE]");
  }

  struct sigaction action {};
  action.sa_handler = RequestStop;  // no SA_RESTART: a waiting poll returns EINTR
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) FailSystem(out);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) FailSystem("socket");
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(host);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    FailSystem("bind to port " + std::to_string(port));
  }
  if (::listen(listener, 64) != 0) FailSystem("listen");
  if (!pid_file.empty()) {
    FILE* file = std::fopen(pid_file.c_str(), "w");
    if (file == nullptr) FailSystem(pid_file);
    std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
    std::fclose(file);
  }

  Lines lines(out_fd);
  std::vector<std::unique_ptr<Connection>> connections;
  uint64_t accepted = 0;
  uint64_t bad = 0;
  bool done_written = false;
  std::vector<char> buffer(kRead);
  std::vector<pollfd> wait;

  // Reads what `connection` has now; false once it is to be closed.
  const auto read_from = [&](Connection& connection, int flags) {
    for (;;) {
      const ssize_t n = ::recv(connection.fd, buffer.data(), buffer.size(), flags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        connection.reader.Finish(lines);  // a frame cut short becomes a line the count flags
        return false;
      }
      const FrameReader::Result result =
          connection.reader.Read(std::string_view(buffer.data(), static_cast<size_t>(n)), lines);
      if (result.status == FrameReader::Status::kBadLength) {
        std::fprintf(stderr, "taldrum_central_sink: %s: no frame length; connection closed\n",
                     connection.peer.c_str());
        ++bad;
        return false;
      }
      if (flags == 0) return true;  // one read per wake-up while running: others get their turn
    }
  };
  const auto after_read = [&] {
    lines.Flush();
    if (expect && !done_written && lines.messages() >= *expect) {
      const int fd = ::open(done_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) FailSystem(done_file);
      ::close(fd);
      done_written = true;
    }
  };

  while (!stop_requested) {
    wait.assign(1, pollfd{listener, POLLIN, 0});
    for (const auto& connection : connections) wait.push_back({connection->fd, POLLIN, 0});
    const int ready = ::poll(wait.data(), wait.size(), 1000);
    if (ready < 0 && errno != EINTR) FailSystem("poll");
    if (ready <= 0) continue;
    for (size_t i = connections.size(); i-- > 0;) {
      if (wait[i + 1].revents == 0) continue;
      if (!read_from(*connections[i], 0)) {
        ::close(connections[i]->fd);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (wait[0].revents & POLLIN) {
      for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
        if (fd < 0) break;
        ++accepted;
        connections.push_back(std::make_unique<Connection>(Connection{fd, PeerText(from)}));
      }
    }
    after_read();
  }
  // What the peers had sent before the stop is still taken.
  for (const auto& connection : connections) {
    read_from(*connection, MSG_DONTWAIT);
    connection->reader.Finish(lines);
    ::close(connection->fd);
  }
  after_read();
  ::close(out_fd);
  std::printf("messages=%llu connections=%llu bad_frames=%llu\n",
              static_cast<unsigned long long>(lines.messages()),
              static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(bad));
  return 0;
}
