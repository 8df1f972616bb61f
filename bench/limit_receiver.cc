// The plainest receiver that stores what the benchmark sends, as the reference for what storing a
// message costs at least: one thread, no filter, no queue, no second thread, no window. Over UDP,
// recvmmsg in batches of 64 and one writev per run of messages from one sender to that sender's
// file of the day, kept open. Over TCP, one epoll over the listening socket and the connections,
// a read of up to 64 KiB from each readable one (waking for whatever has arrived), and one writev
// of the messages that read completed (octet-counted frames, or lines ending in LF) to the
// sender's file. Each message is stored as a line ending in CR LF, in a folder per sender, as
// Taldrum stores it, so the loss counter checks both alike. Ends on SIGTERM or SIGINT.
//
//   taldrum_limit_receiver --port N --out DIR --pid-file FILE [--buffer BYTES] [--transport tcp]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

char line_end[] = "\r\n";

void WriteAll(int fd, const std::vector<iovec>& pieces) {
  // writev takes at most IOV_MAX (1024) pieces at a time.
  for (size_t first = 0; first < pieces.size(); first += 1024) {
    const int count = static_cast<int>(std::min<size_t>(1024, pieces.size() - first));
    if (::writev(fd, pieces.data() + first, count) < 0) Fail("writev");
  }
}

int Bound(int type, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  const int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Fail("bind");
  if (type == SOCK_STREAM && ::listen(fd, 128) != 0) Fail("listen");
  return fd;
}

void ServeUdp(int fd, Files& files, Day& day) {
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
  std::vector<iovec> run;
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
      run.clear();
      while (last < count && ntohl(from[last].sin_addr.s_addr) == sender) {
        run.push_back({data[last].data(), headers[last].msg_len});
        run.push_back({line_end, 2});
        ++last;
      }
      WriteAll(files.For(sender, today), run);
      first = last;
    }
  }
}

/// The whole messages at the front of `bytes` as pieces of lines; returns the bytes they took.
size_t TakeMessages(const std::string& bytes, std::vector<iovec>& pieces) {
  size_t at = 0;
  while (at < bytes.size()) {
    size_t start, length;
    if (std::isdigit(static_cast<unsigned char>(bytes[at]))) {  // octet-counted: "<length> <msg>"
      const size_t space = bytes.find(' ', at);
      if (space == std::string::npos) break;
      length = std::strtoul(bytes.c_str() + at, nullptr, 10);
      start = space + 1;
      if (bytes.size() - start < length) break;
      at = start + length;
    } else {  // a line ending in LF
      const size_t end = bytes.find('\n', at);
      if (end == std::string::npos) break;
      start = at;
      length = end - at;
      at = end + 1;
    }
    pieces.push_back({const_cast<char*>(bytes.data()) + start, length});
    pieces.push_back({line_end, 2});
  }
  return at;
}

void ServeTcp(int listener, Files& files, Day& day) {
  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) Fail("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  struct Connection {
    uint32_t sender = 0;
    std::string bytes;  // what it sent that is not yet a whole message
  };
  std::unordered_map<int, Connection> connections;
  std::array<epoll_event, 64> ready{};
  std::vector<iovec> run;
  while (!stop_requested) {
    int count = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      Fail("epoll_wait");
    }
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int accepted =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        connections[accepted].sender = ntohl(peer.sin_addr.s_addr);
        event.data.fd = accepted;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &event);
        continue;
      }
      Connection& connection = connections[fd];
      std::string& bytes = connection.bytes;
      const size_t kept = bytes.size();
      bytes.resize(kept + (64 << 10));
      const ssize_t got = ::read(fd, bytes.data() + kept, bytes.size() - kept);
      bytes.resize(kept + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        ::close(fd);  // what is left of a frame is dropped: the benchmark sends whole ones
        connections.erase(fd);
        continue;
      }
      run.clear();
      const size_t taken = TakeMessages(bytes, run);
      if (!run.empty()) WriteAll(files.For(connection.sender, day.Now()), run);
      bytes.erase(0, taken);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string out, pid_file, transport = "udp";
  int buffer = 4 << 20;  // as Taldrum asks: the system reports (and grants) twice the request
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--port") port = std::atoi(argv[i + 1]);
    else if (arg == "--out") out = argv[i + 1];
    else if (arg == "--pid-file") pid_file = argv[i + 1];
    else if (arg == "--buffer") buffer = std::atoi(argv[i + 1]);
    else if (arg == "--transport") transport = argv[i + 1];
    else {
      std::fprintf(stderr, "taldrum_limit_receiver: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (port <= 0 || out.empty() || (transport != "udp" && transport != "tcp")) {
    std::fprintf(stderr,
                 "usage: taldrum_limit_receiver --port N --out DIR [--pid-file FILE] "
                 "[--buffer BYTES] [--transport udp|tcp]\n");
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = RequestStop;  // no SA_RESTART: the blocking waits return EINTR
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  const int fd = Bound(transport == "tcp" ? SOCK_STREAM : SOCK_DGRAM, port);
  // The same receive buffer Taldrum asks for over UDP, forced past rmem_max where the process
  // may; over TCP the system sizes each connection's buffer, as it does for Taldrum's.
  if (transport == "udp" &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  if (!pid_file.empty()) {
    FILE* file = std::fopen(pid_file.c_str(), "w");
    if (!file) Fail(pid_file.c_str());
    std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
    std::fclose(file);
  }
  Files files(out);
  Day day;
  if (transport == "tcp") {
    ServeTcp(fd, files, day);
  } else {
    ServeUdp(fd, files, day);
  }
  return 0;
}
