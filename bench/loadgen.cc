// taldrum_loadgen: sends numbered syslog messages over UDP at a steady rate from several loopback
// source addresses, one sender thread per address, with sendmmsg; or over TCP, one connection per
// sender, in octet-counted frames (RFC 6587); or the same frames over TLS (RFC 5425). It only ever
// sends to 127.0.0.0/8 and refuses any other destination.
//
//   taldrum_loadgen --port P [--host 127.0.0.1|::1] [--rate MSGS_PER_S] [--count N] [--senders S]
//                   [--first-source 127.0.0.2] [--min-size 120] [--max-size 200] [--start-seq 0]
//                   [--transport udp|tcp|tls] [--handshakes N]
//
// Message k (k = start-seq ... start-seq + count - 1) goes out from sender k % S, whose source
// address is first-source + (k % S); with --host ::1 (IPv6) every sender sends from ::1, the one
// IPv6 loopback address. --rate 0 sends as fast as possible. Prints what it sent.
//
// TLS: 1.2 or newer, OpenSSL, one session per connection; the server's certificate is not
// checked, since this measures what encryption costs on loopback, not who the server is.
// --handshakes N (over tcp or tls) sends N messages, each on a fresh connection: connect,
// handshake, one frame, close, and waits for the server to close too before the next. Each
// sender does its share one connection after the other, the S senders at once, as fast as they go
// (--rate does not apply); the rate printed is then connections a second, and a connection whose
// handshake or send failed is an error (its message is lost) rather than the end of the run.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_message.h"
#include "bench/loopback.h"

namespace {

using taldrum::bench::LoopbackAddress;
using Clock = std::chrono::steady_clock;

struct Options {
  uint32_t host = 0x7F000001;
  int port = 0;
  double rate = 10000;
  uint64_t count = 100000;
  unsigned senders = 4;
  uint32_t first_source = 0x7F000002;
  size_t min_size = 120;
  size_t max_size = 200;
  uint64_t start_seq = 0;
  bool tcp = false;  // a stream: TCP, or TLS when `tls` is set too
  bool tls = false;
  bool ipv6 = false;  // to and from ::1
  // --handshakes: one connection per message
  bool handshakes = false;
};

constexpr unsigned kBatch = 64;
constexpr size_t kMaxMessage = 4096;

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "taldrum_loadgen: %s\n", text.c_str());
  std::exit(2);
}

uint64_t ParseNumber(std::string_view name, const std::string& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  if (value.empty() || *end || errno || value[0] == '-') {
    Fail("--" + std::string(name) + " wants a whole number, not \"" + value + "\"");
  }
  return n;
}

uint32_t ParseLoopback(std::string_view name, const std::string& value) {
  std::optional<uint32_t> address = LoopbackAddress(value);
  if (!address) {
    Fail("--" + std::string(name) + " must be an IPv4 address in 127.0.0.0/8, not \"" + value +
         "\": this tool sends nowhere else");
  }
  return *address;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  uint64_t handshakes = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: taldrum_loadgen --port P [--host 127.0.0.1|::1] [--rate MSGS_PER_S] [--count N]\n"
          "                       [--senders S] [--first-source 127.0.0.2] [--min-size 120]\n"
          "                       [--max-size 200] [--start-seq 0] [--transport udp|tcp|tls]\n"
          "                       [--handshakes N]\n");
      std::exit(0);
    }
    if (!arg.starts_with("--")) Fail("unexpected argument \"" + arg + "\"");
    std::string name = arg.substr(2);
    std::string value;
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else {
      if (i + 1 >= argc) Fail("--" + name + " wants a value");
      value = argv[++i];
    }
    if (name == "host") {
      options.ipv6 = value == "::1";
      if (!options.ipv6) options.host = ParseLoopback(name, value);
    } else if (name == "port") {
      options.port = static_cast<int>(ParseNumber(name, value));
    } else if (name == "rate") {
      options.rate = static_cast<double>(ParseNumber(name, value));
    } else if (name == "count") {
      options.count = ParseNumber(name, value);
    } else if (name == "senders") {
      options.senders = static_cast<unsigned>(ParseNumber(name, value));
    } else if (name == "first-source") {
      options.first_source = ParseLoopback(name, value);
    } else if (name == "min-size") {
      options.min_size = ParseNumber(name, value);
    } else if (name == "max-size") {
      options.max_size = ParseNumber(name, value);
    } else if (name == "start-seq") {
      options.start_seq = ParseNumber(name, value);
    } else if (name == "transport") {
      if (value != "udp" && value != "tcp" && value != "tls")
        Fail("--transport is udp, tcp or tls, not \"" + value + "\"");
      options.tcp = value != "udp";
      options.tls = value == "tls";
    } else if (name == "handshakes") {
      handshakes = ParseNumber(name, value);
      if (handshakes == 0) Fail("--handshakes wants at least 1 connection");
    } else {
      Fail("unknown option --" + name);
    }
  }
  if (options.port < 1 || options.port > 65535) Fail("--port must be 1 to 65535");
  if (options.senders < 1 || options.senders > 250) Fail("--senders must be 1 to 250");
  if ((options.first_source >> 24) != 127 ||
      ((options.first_source + options.senders - 1) >> 24) != 127) {
    Fail("the source addresses must stay within 127.0.0.0/8");
  }
  if (options.min_size > options.max_size || options.max_size > kMaxMessage) {
    Fail("want --min-size <= --max-size <= " + std::to_string(kMaxMessage));
  }
  if (handshakes > 0) {
    if (!options.tcp) Fail("--handshakes wants --transport tcp or tls");
    options.handshakes = true;
    options.count = handshakes;
  }
  return options;
}

std::string Dotted(uint32_t address) {
  in_addr in{htonl(address)};
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

struct SenderResult {
  uint64_t sent = 0;
  uint64_t errors = 0;
  std::string negotiated;  // over TLS: protocol and cipher of the first connection
};

// The TLS client's settings, made once before the senders start; OpenSSL lets many threads make
// sessions from one context.
SSL_CTX* g_tls_context = nullptr;

// OpenSSL's queued errors, or errno's text when there are none (a broken connection).
std::string TlsErrors() {
  std::string text;
  char buffer[256];
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  if (text.empty()) text = errno ? std::strerror(errno) : "the server closed the connection";
  return text;
}

SSL_CTX* MakeTlsContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context || !SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION))
    Fail("TLS: " + TlsErrors());
  // Loopback, measuring the cost of encryption: the server's certificate is taken unchecked.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  return context;
}

// A socket of `type` bound to sender `index`'s source address and connected to the destination,
// which was checked to be loopback; connected, so the kernel routes once.
int Connect(const Options& options, unsigned index, int type) {
  const uint32_t source = options.first_source + index;
  const std::string source_text = options.ipv6 ? "::1" : Dotted(source);
  const int family = options.ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  sockaddr_in6 local6{};
  local6.sin6_family = AF_INET6;
  local6.sin6_addr = in6addr_loopback;
  const bool bound = options.ipv6
                         ? ::bind(fd, reinterpret_cast<sockaddr*>(&local6), sizeof local6) == 0
                         : ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  if (!bound) Fail("bind " + source_text + ": " + std::strerror(errno));
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(options.host);
  destination.sin_port = htons(static_cast<uint16_t>(options.port));
  sockaddr_in6 destination6 = local6;
  destination6.sin6_port = destination.sin_port;
  const bool connected =
      options.ipv6
          ? ::connect(fd, reinterpret_cast<sockaddr*>(&destination6), sizeof destination6) == 0
          : ::connect(fd, reinterpret_cast<sockaddr*>(&destination), sizeof destination) == 0;
  if (!connected) Fail("connect: " + std::string(std::strerror(errno)));
  return fd;
}

// One stream connection of a sender, with its TLS session over TLS. Blocking: when the receiver
// stops reading, the sender waits, as a device would. Handshake() and Write() give what failed,
// empty when nothing did.
class Connection {
 public:
  Connection(const Options& options, unsigned index)
      : fd_(Connect(options, index, SOCK_STREAM)),
        wait_for_close_(options.tls || options.handshakes) {
    if (!options.tls) return;
    ssl_ = SSL_new(g_tls_context);
    if (!ssl_ || !SSL_set_fd(ssl_, fd_)) Fail("TLS: " + TlsErrors());
  }
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Over TLS, the handshake; nothing over TCP.
  std::string Handshake() {
    errno = 0;
    if (ssl_ && SSL_connect(ssl_) != 1) return "TLS handshake: " + TlsErrors();
    return "";
  }

  std::string Write(std::string_view bytes) {
    if (ssl_) {
      errno = 0;
      // Without partial writes, SSL_write returns once all of it is sent.
      if (!bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0)
        return "send over TLS: " + TlsErrors();
      return "";
    }
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t k = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return "send over TCP: " + std::string(std::strerror(errno));
      at += static_cast<size_t>(k);
    }
    return "";
  }

  /// Over TLS and per-message connections: says it is done (close_notify, then the end of the
  /// stream) and reads until the server closes. Reading what the server sent (TLS 1.3 session
  /// tickets) matters: a socket closed with unread data resets the connection instead of ending
  /// it. Plain TCP runs just close, as they always did.
  void Close() {
    if (!wait_for_close_) return;
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    char buffer[4096];
    for (;;) {
      pollfd wait{fd_, POLLIN, 0};
      const int ready = ::poll(&wait, 1, 30000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) Fail("the server did not close the connection within 30 s");
      const ssize_t k = ::recv(fd_, buffer, sizeof buffer, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return;  // closed, or reset: either way the server is done with it
    }
  }

  /// "TLSv1.3/TLS_AES_256_GCM_SHA384"; empty over TCP.
  std::string Negotiated() const {
    if (!ssl_) return "";
    return std::string(SSL_get_version(ssl_)) + "/" +
           SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_));
  }

 private:
  int fd_;
  bool wait_for_close_;
  SSL* ssl_ = nullptr;
};

// One sender: every message whose number is `index` modulo the sender count, paced so that
// message j of this sender leaves at start + j / rate.
void Send(const Options& options, unsigned index, Clock::time_point start, SenderResult& result) {
  const std::string source_text = options.ipv6 ? "::1" : Dotted(options.first_source + index);
  uint64_t total = 0;  // this sender's share
  if (options.count > index)
    total = (options.count - index + options.senders - 1) / options.senders;

  std::vector<char> storage(kBatch * kMaxMessage);
  std::string frames;  // streams: one batch's octet-counted frames, end to end
  // Frames of this sender's messages j = first, first + 1, ... (n of them) appended to `frames`.
  const auto append_frames = [&](uint64_t first, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      const uint64_t seq = options.start_seq + index + (first + i) * options.senders;
      const size_t length = taldrum::bench::WriteMessage(
          seq, source_text, taldrum::bench::MessageLength(seq, options.min_size, options.max_size),
          storage.data());
      frames += std::to_string(length);
      frames += ' ';
      frames.append(storage.data(), length);
    }
  };

  if (options.handshakes) {
    // A connection the server breaks off is counted as an error, its message as sent and lost,
    // and the run goes on: how many a receiver fails is part of the result.
    std::this_thread::sleep_until(start);
    for (uint64_t j = 0; j < total; ++j) {
      Connection connection(options, index);
      std::string failure = connection.Handshake();
      if (failure.empty()) {
        if (result.negotiated.empty()) result.negotiated = connection.Negotiated();
        frames.clear();
        append_frames(j, 1);
        failure = connection.Write(frames);
      }
      if (failure.empty()) {
        connection.Close();
      } else if (result.errors++ == 0) {
        std::fprintf(stderr, "taldrum_loadgen: %s: %s (counted as an error; going on)\n",
                     source_text.c_str(), failure.c_str());
      }
      result.sent = j + 1;
    }
    return;
  }

  std::optional<Connection> stream;
  int fd = -1;  // UDP
  if (options.tcp) {
    stream.emplace(options, index);
    if (const std::string failure = stream->Handshake(); !failure.empty()) Fail(failure);
    result.negotiated = stream->Negotiated();
  } else {
    fd = Connect(options, index, SOCK_DGRAM);
  }
  const double rate = options.rate / options.senders;  // per sender, per second
  const uint64_t burst = std::clamp<uint64_t>(static_cast<uint64_t>(rate / 1000), 1, kBatch);

  mmsghdr headers[kBatch];
  iovec iovecs[kBatch];
  std::memset(headers, 0, sizeof headers);

  uint64_t sent = 0;
  while (sent < total) {
    uint64_t due = total;
    if (rate > 0) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (elapsed < 0) {
        std::this_thread::sleep_until(start);
        continue;
      }
      due = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed * rate) + 1);
      // Wakes about once a millisecond and sends what fell due meanwhile in one sendmmsg: a
      // wake-up per datagram would cost the machine more than the receivers under test.
      if (due < total && due < sent + burst) {
        const auto next = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>((sent + burst - 1) / rate));
        std::this_thread::sleep_until(next);
        continue;
      }
    }
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(due - sent, kBatch));
    if (stream) {
      frames.clear();
      append_frames(sent, n);
      if (const std::string failure = stream->Write(frames); !failure.empty()) Fail(failure);
      sent += n;
      continue;
    }
    for (unsigned i = 0; i < n; ++i) {
      const uint64_t seq = options.start_seq + index + (sent + i) * options.senders;
      char* buffer = storage.data() + i * kMaxMessage;
      const size_t length = taldrum::bench::WriteMessage(
          seq, source_text, taldrum::bench::MessageLength(seq, options.min_size, options.max_size),
          buffer);
      iovecs[i] = {buffer, length};
      headers[i].msg_hdr.msg_iov = &iovecs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    unsigned done = 0;
    while (done < n) {
      const int k = ::sendmmsg(fd, headers + done, n - done, 0);
      if (k < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
        // ECONNREFUSED and the like: the datagram is counted as sent and lost, like on the wire.
        ++result.errors;
        ++done;
        continue;
      }
      done += static_cast<unsigned>(k);
    }
    sent += n;
  }
  result.sent = sent;
  if (stream) {
    stream->Close();
  } else {
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // Wake-ups as close to the schedule as the kernel allows.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // A server that closes early is reported by the failing write, not by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  if (options.tls) g_tls_context = MakeTlsContext();

  std::vector<SenderResult> results(options.senders);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(20);
  for (unsigned i = 0; i < options.senders; ++i) {
    threads.emplace_back(Send, std::cref(options), i, start, std::ref(results[i]));
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  uint64_t sent = 0;
  uint64_t errors = 0;
  for (const SenderResult& result : results) {
    sent += result.sent;
    errors += result.errors;
  }
  std::printf("sent=%llu errors=%llu seconds=%.3f rate=%.0f", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(errors), seconds, seconds > 0 ? sent / seconds : 0.0);
  if (options.tls) {
    std::string negotiated;
    for (const SenderResult& result : results) {
      if (negotiated.empty()) negotiated = result.negotiated;
    }
    std::printf(" tls=%s", negotiated.empty() ? "none" : negotiated.c_str());
  }
  std::printf("\n");
  if (g_tls_context) SSL_CTX_free(g_tls_context);
  return 0;
}
