// The plainest receiver that stores what the benchmark sends, as the reference for what storing a
// datagram costs at least: one thread, recvmmsg in batches of 64, and one writev per run of
// messages from one sender to that sender's file of the day, kept open. No filter, no queue, no
// second thread, no window. Each message is stored as a line ending in CR LF, in a folder per
// sender, as Taldrum stores it, so the loss counter checks both alike. Ends on SIGTERM or SIGINT.
//
//   taldrum_limit_receiver --port N --out DIR --pid-file FILE [--buffer BYTES]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

constexpr int kBatch = 64;
constexpr size_t kDatagram = 8192;

volatile std::sig_atomic_t stop_requested = 0;
void RequestStop(int) { stop_requested = 1; }

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "taldrum_limit_receiver: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

/// The day's file of each sender, opened once and kept open until the day changes.
class Files {
 public:
  explicit Files(std::string root) : root_(std::move(root)) {}

  int For(uint32_t address, const std::string& day) {
    if (day != day_) {
      for (auto& [sender, fd] : open_) ::close(fd);
      open_.clear();
      day_ = day;
    }
    auto found = open_.find(address);
    if (found != open_.end()) return found->second;
    in_addr in{htonl(address)};
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    std::string folder = root_ + "/" + text;
    ::mkdir(folder.c_str(), 0755);
    std::string path = folder + "/" + day + ".log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) Fail(path.c_str());
    open_.emplace(address, fd);
    return fd;
  }

 private:
  const std::string root_;
  std::string day_;
  std::unordered_map<uint32_t, int> open_;
};

/// "yyyymmdd" of the local day, converted again only when the second changes.
class Day {
 public:
  const std::string& Now() {
    std::time_t now = std::time(nullptr);
    if (now != second_) {
      second_ = now;
      std::tm tm{};
      ::localtime_r(&now, &tm);
      char text[40];
      std::snprintf(text, sizeof text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday);
      text_ = text;
    }
    return text_;
  }

 private:
  std::time_t second_ = -1;
  std::string text_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string out, pid_file;
  int buffer = 4 << 20;  // as Taldrum asks: the system reports (and grants) twice the request
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--port") port = std::atoi(argv[i + 1]);
    else if (arg == "--out") out = argv[i + 1];
    else if (arg == "--pid-file") pid_file = argv[i + 1];
    else if (arg == "--buffer") buffer = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "taldrum_limit_receiver: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (port <= 0 || out.empty()) {
    std::fprintf(stderr,
                 "usage: taldrum_limit_receiver --port N --out DIR [--pid-file FILE] "
                 "[--buffer BYTES]\n");
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = RequestStop;  // no SA_RESTART: the blocking receive returns EINTR
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  // The same buffer Taldrum asks for, forced past rmem_max where the process may.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Fail("bind");
  if (!pid_file.empty()) {
    FILE* file = std::fopen(pid_file.c_str(), "w");
    if (!file) Fail(pid_file.c_str());
    std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
    std::fclose(file);
  }

  static std::array<std::array<char, kDatagram>, kBatch> data;
  std::array<sockaddr_in, kBatch> from{};
  std::array<iovec, kBatch> in{};
  std::array<mmsghdr, kBatch> headers{};
  for (int i = 0; i < kBatch; ++i) {
    in[i] = {data[i].data(), kDatagram};
    headers[i].msg_hdr.msg_iov = &in[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &from[i];
  }
  static char line_end[] = "\r\n";
  std::array<iovec, 2 * kBatch> run{};
  Files files(out);
  Day day;

  while (!stop_requested) {
    for (int i = 0; i < kBatch; ++i) headers[i].msg_hdr.msg_namelen = sizeof from[i];
    int count = ::recvmmsg(fd, headers.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (count < 0) {
      if (errno == EINTR) continue;
      Fail("recvmmsg");
    }
    const std::string& today = day.Now();
    for (int first = 0; first < count;) {
      uint32_t sender = ntohl(from[first].sin_addr.s_addr);
      int last = first;
      size_t pieces = 0;
      while (last < count && ntohl(from[last].sin_addr.s_addr) == sender) {
        run[pieces++] = {data[last].data(), headers[last].msg_len};
        run[pieces++] = {line_end, 2};
        ++last;
      }
      if (::writev(files.For(sender, today), run.data(), static_cast<int>(pieces)) < 0)
        Fail("writev");
      first = last;
    }
  }
  return 0;
}
