// taldrum_loadgen: sends numbered syslog messages over UDP at a steady rate from several loopback
// source addresses, one sender thread per address, with sendmmsg; or over TCP, one connection per
// sender, in octet-counted frames (RFC 6587). It only ever sends to 127.0.0.0/8 and refuses any
// other destination.
//
//   taldrum_loadgen --port P [--host 127.0.0.1|::1] [--rate MSGS_PER_S] [--count N] [--senders S]
//                   [--first-source 127.0.0.2] [--min-size 120] [--max-size 200] [--start-seq 0]
//                   [--transport udp|tcp]
//
// Message k (k = start-seq ... start-seq + count - 1) goes out from sender k % S, whose source
// address is first-source + (k % S); with --host ::1 (IPv6) every sender sends from ::1, the one
// IPv6 loopback address. --rate 0 sends as fast as possible. Prints what it sent.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
  bool tcp = false;
  bool ipv6 = false;  // to and from ::1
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
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: taldrum_loadgen --port P [--host 127.0.0.1|::1] [--rate MSGS_PER_S] [--count N]\n"
          "                       [--senders S] [--first-source 127.0.0.2] [--min-size 120]\n"
          "                       [--max-size 200] [--start-seq 0] [--transport udp|tcp]\n");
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
      if (value != "udp" && value != "tcp")
        Fail("--transport is udp or tcp, not \"" + value + "\"");
      options.tcp = value == "tcp";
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
};

// One sender: every message whose number is `index` modulo the sender count, paced so that
// message j of this sender leaves at start + j / rate.
void Send(const Options& options, unsigned index, Clock::time_point start, SenderResult& result) {
  const uint32_t source = options.first_source + index;
  const std::string source_text = options.ipv6 ? "::1" : Dotted(source);
  const int family = options.ipv6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, (options.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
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
  // Connected, so the kernel routes once; the destination was checked to be loopback.
  const bool connected =
      options.ipv6
          ? ::connect(fd, reinterpret_cast<sockaddr*>(&destination6), sizeof destination6) == 0
          : ::connect(fd, reinterpret_cast<sockaddr*>(&destination), sizeof destination) == 0;
  if (!connected) Fail("connect: " + std::string(std::strerror(errno)));

  uint64_t total = 0;  // this sender's share
  if (options.count > index)
    total = (options.count - index + options.senders - 1) / options.senders;
  const double rate = options.rate / options.senders;  // per sender, per second
  const uint64_t burst = std::clamp<uint64_t>(static_cast<uint64_t>(rate / 1000), 1, kBatch);

  std::vector<char> storage(kBatch * kMaxMessage);
  std::string frames;  // TCP: one batch's frames, end to end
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
    if (options.tcp) {
      // A blocking send: when the receiver stops reading, the sender waits, as a device would.
      frames.clear();
      for (unsigned i = 0; i < n; ++i) {
        const uint64_t seq = options.start_seq + index + (sent + i) * options.senders;
        const size_t length = taldrum::bench::WriteMessage(
            seq, source_text,
            taldrum::bench::MessageLength(seq, options.min_size, options.max_size), storage.data());
        frames += std::to_string(length);
        frames += ' ';
        frames.append(storage.data(), length);
      }
      for (size_t at = 0; at < frames.size();) {
        const ssize_t k = ::send(fd, frames.data() + at, frames.size() - at, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) Fail("send over TCP: " + std::string(std::strerror(errno)));
        at += static_cast<size_t>(k);
      }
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
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // Wake-ups as close to the schedule as the kernel allows.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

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
  std::printf("sent=%llu errors=%llu seconds=%.3f rate=%.0f\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(errors),
              seconds, seconds > 0 ? sent / seconds : 0.0);
  return 0;
}
