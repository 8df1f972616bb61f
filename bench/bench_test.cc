/*
 * Checks the benchmark's tools at two levels: the message format, the address check and the loss
 * counter by direct calls, the load generator and the central sink as child processes whose exit
 * status, output and traffic are examined. RunCommand runs a tool to its end, while CentralSink
 * keeps one running in the background and RunOverTls plays the TLS server beside a running
 * generator. Tests that receive the generator's traffic themselves put each message through
 * ParseLine, so number, source and bytes are checked together. The paths of the tools come from
 * the macros TALDRUM_LOADGEN and TALDRUM_CENTRAL_SINK.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/bench_message.h"
#include "bench/loopback.h"
#include "bench/loss_counter.h"
#include "core/tcp_framing.h"
#include "core/tls_session.h"
#include "testing/test_util.h"

namespace taldrum::bench {
namespace {

TEST(BenchMessageTest, EveryLengthParsesBackWithAndWithoutPriority) {
  std::set<size_t> lengths;
  for (uint64_t seq = 0; seq < 2000; ++seq) {
    const size_t length = MessageLength(seq, 120, 200);
    ASSERT_GE(length, 120u);
    ASSERT_LE(length, 200u);
    lengths.insert(length);
    const std::string message = MakeMessage(seq, "127.0.0.3", length);
    ASSERT_EQ(message.size(), length);
    // Dropping 5 bytes removes exactly "<134>", as a receiver that strips the priority would.
    for (std::string_view line : {std::string_view(message), std::string_view(message).substr(5)}) {
      const std::optional<LineInfo> info = ParseLine(line);
      ASSERT_TRUE(info) << line;
      EXPECT_EQ(info->seq, seq);
      EXPECT_EQ(info->source, "127.0.0.3");
    }
  }
  // 81 is 200 - 120 + 1; 7919 shares no factor with 81, so the first 81 numbers already give each
  // length once.
  EXPECT_EQ(lengths.size(), 81u);  // the whole range is used
}

TEST(BenchMessageTest, AlteredLinesAreRefused) {
  const std::string message = MakeMessage(42, "127.0.0.2", 150);
  std::string flipped = message;
  // Offset 120 lies in the filler, which starts at 50 for this source; there (42 * 31 + 120) % 26
  // = 18 gives 's', and the flipped bit makes it 'r'.
  flipped[120] ^= 1;
  std::string other_seq = message;
  // The ten digits begin 4 bytes after the start of "seq=", so offset 13 is the last one and
  // 0000000042 becomes 0000000043. The filler for 43 is shifted by 31 % 26 = 5 letters, so the
  // rebuilt line differs.
  other_seq.replace(other_seq.find("seq=") + 13, 1, "3");
  const std::string cases[] = {
      message.substr(0, 149),             // cut short
      message + "x",                      // longer
      flipped,                            // one byte changed
      other_seq,                          // number does not match the filler
      "Dec 14 09:05:07 host " + message,  // a prefix the receiver added
      "",                                 // empty
      "hello world",                      // foreign
      message.substr(0, 40),              // header only
  };
  for (const std::string& line : cases) EXPECT_FALSE(ParseLine(line)) << line;
}

TEST(LoopbackTest, OnlyDottedLoopbackAddressesPass) {
  EXPECT_EQ(LoopbackAddress("127.0.0.1"), 0x7F000001u);
  EXPECT_EQ(LoopbackAddress("127.255.255.254"), 0x7FFFFFFEu);
  for (const char* text : {"10.0.0.1", "0.0.0.0", "128.0.0.1", "255.255.255.255", "localhost",
                           "127.1", "::1", "", "127.0.0.1 ", "127.0.0.256"}) {
    EXPECT_FALSE(LoopbackAddress(text)) << text;
  }
}

std::string Line(uint64_t seq, const std::string& source) {
  return MakeMessage(seq, source, MessageLength(seq, 120, 200));
}

TEST(LossCounterTest, CountsMissingDuplicateCorruptForeignAndMisplaced) {
  LossCounter counter(100, 5, /*sender_folders=*/true);
  // 100 and 101 stored once (one with CR LF), 102 twice, 103 missing, 104 in the wrong folder,
  // a cut line, a number from another run, and a last line without its line end.
  counter.AddFile("127.0.0.2/20241214.log",
                  Line(100, "127.0.0.2") + "\r\n" + Line(101, "127.0.0.2") + "\n" +
                      Line(102, "127.0.0.2") + "\n" + Line(102, "127.0.0.2").substr(5) + "\n" +
                      Line(99, "127.0.0.2") + "\n" + Line(101, "127.0.0.2").substr(0, 90) + "\n");
  counter.AddFile("127.0.0.3.log", Line(104, "127.0.0.4") + "\n" + Line(104, "127.0.0.3"));
  const LossReport& report = counter.Report();
  // Eight lines went in: four first deliveries (100, 101, 102, 104), one duplicate, two corrupt
  // and one foreign. Misplaced overlaps with delivered, so it is not part of that sum, and the
  // fraction is 4 / 5.
  EXPECT_EQ(report.Summary(),
            "expected=5 delivered=4 missing=1 duplicates=1 corrupt=2 foreign=1 misplaced=1 "
            "out_of_order=0 files=2 fraction=0.800000");
}

TEST(LossCounterTest, SenderFolderMustBeAWholeName) {
  LossCounter counter(0, 2, /*sender_folders=*/true);
  counter.AddFile("out/127.0.0.20/x.log", Line(0, "127.0.0.2") + "\n");
  counter.AddFile("out/127.0.0.2.log", Line(1, "127.0.0.2") + "\n");
  EXPECT_EQ(counter.Report().misplaced, 1u);
  EXPECT_EQ(counter.Report().delivered, 2u);
}

TEST(LossCounterTest, ReadsATree) {
  testing::TempDir dir;
  testing::WriteFileBytes(dir / "a/127.0.0.2/1.log", Line(0, "127.0.0.2") + "\r\n");
  testing::WriteFileBytes(dir / "a/127.0.0.3/1.log", Line(1, "127.0.0.3") + "\r\n");
  LossCounter counter(0, 2, /*sender_folders=*/true);
  counter.AddTree(dir / "a");
  EXPECT_EQ(counter.Report().Summary(),
            "expected=2 delivered=2 missing=0 duplicates=0 corrupt=0 foreign=0 misplaced=0 "
            "out_of_order=0 files=2 fraction=1.000000");
}

// Per sender, through its files in the order of their names: a later day holds later numbers.
TEST(LossCounterTest, CountsNumbersOutOfOrderPerSender) {
  testing::TempDir dir;
  // Written first though its name sorts last: taken in order of creation, 6 would come before 0
  // and raise the count.
  testing::WriteFileBytes(dir / "127.0.0.2/20241215.log", Line(6, "127.0.0.2") + "\n");
  testing::WriteFileBytes(
      dir / "127.0.0.2/20241214.log",
      Line(0, "127.0.0.2") + "\n" + Line(4, "127.0.0.2") + "\n" + Line(2, "127.0.0.2") + "\n");
  testing::WriteFileBytes(dir / "127.0.0.3/20241214.log",
                          Line(1, "127.0.0.3") + "\n" + Line(3, "127.0.0.3") + "\n");
  LossCounter counter(0, 7, /*sender_folders=*/true);
  counter.AddTree(dir.path());
  EXPECT_EQ(counter.Report().out_of_order, 1u);  // 2 after 4; 6 comes after them all
  EXPECT_EQ(counter.Report().delivered, 6u);
}

// Runs a command and returns its exit status and standard output and error.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  // The pipe has been read to its end by now, so the command cannot stall on a full pipe while
  // pclose waits for it.
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(LoadgenTest, RefusesDestinationsOutsideLoopback) {
  for (const char* host : {"10.0.0.1", "192.168.1.1", "localhost", "0.0.0.0"}) {
    auto [status, output] = RunCommand(std::string(TALDRUM_LOADGEN) + " --port 514 --host " + host);
    EXPECT_EQ(status, 2) << host;
    EXPECT_EQ(output, "taldrum_loadgen: --host must be an IPv4 address in 127.0.0.0/8, not \"" +
                          std::string(host) + "\": this tool sends nowhere else\n");
  }
  auto [status, output] = RunCommand(std::string(TALDRUM_LOADGEN) +
                                     " --port 514 --first-source 127.255.255.254 --senders 4");
  EXPECT_EQ(status, 2);
  EXPECT_EQ(output, "taldrum_loadgen: the source addresses must stay within 127.0.0.0/8\n");
}

TEST(LoadgenTest, RefusesOptionsThatDoNotGoTogether) {
  // Without --transport the generator sends UDP, which has no connection to open, so --handshakes
  // alone is refused.
  const struct {
    std::string options, error;
  } cases[] = {
      {"--transport quic", "--transport is udp, tcp or tls, not \"quic\""},
      {"--handshakes 5", "--handshakes wants --transport tcp or tls"},
      {"--transport tls --handshakes 0", "--handshakes wants at least 1 connection"},
  };
  for (const auto& c : cases) {
    auto [status, output] = RunCommand(std::string(TALDRUM_LOADGEN) + " --port 514 " + c.options);
    EXPECT_EQ(status, 2) << c.options;
    EXPECT_EQ(output, "taldrum_loadgen: " + c.error + "\n");
  }
}

TEST(LoadgenTest, SendsNumberedMessagesFromOneAddressPerSender) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);

  // 200 datagrams fit the default receive buffer, so they are all read after the run.
  auto [status, output] = RunCommand(std::string(TALDRUM_LOADGEN) + " --port " +
                                     std::to_string(ntohs(address.sin_port)) +
                                     " --rate 20000 --count 200 --senders 2 --start-seq 1000");
  ASSERT_EQ(status, 0) << output;
  EXPECT_TRUE(output.starts_with("sent=200 errors=0 ")) << output;

  std::set<uint64_t> seen;
  char buffer[4096];
  pollfd wait{fd, POLLIN, 0};
  // Two seconds without a datagram end the loop, so a lost one shows as a failed count below and
  // not as a hang.
  while (::poll(&wait, 1, 2000) == 1) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    ASSERT_GT(n, 0);
    // One datagram is one message, with no frame length before it and no line end after it:
    // ParseLine would refuse either.
    const std::optional<LineInfo> info = ParseLine(std::string_view(buffer, n));
    ASSERT_TRUE(info);
    EXPECT_GE(n, 120);
    EXPECT_LE(n, 200);
    // Sender k sends the numbers that are k modulo 2, from 127.0.0.2 + k.
    const uint32_t expected_source = 0x7F000002 + static_cast<uint32_t>(info->seq % 2);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), expected_source);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    EXPECT_EQ(info->source, dotted);
    EXPECT_TRUE(seen.insert(info->seq).second);
    if (seen.size() == 200) break;
  }
  ::close(fd);
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(*seen.begin(), 1000u);
  EXPECT_EQ(*seen.rbegin(), 1199u);
}

// To ::1: every sender sends from ::1, and says so in its messages.
TEST(LoadgenTest, ToTheIPv6LoopbackEverySenderSendsFromIt) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  auto [status, output] = RunCommand(std::string(TALDRUM_LOADGEN) + " --host ::1 --port " +
                                     std::to_string(ntohs(address.sin6_port)) +
                                     " --rate 20000 --count 100 --senders 2");
  ASSERT_EQ(status, 0) << output;
  EXPECT_TRUE(output.starts_with("sent=100 errors=0 ")) << output;
  std::set<uint64_t> seen;
  char buffer[4096];
  pollfd wait{fd, POLLIN, 0};
  while (seen.size() < 100 && ::poll(&wait, 1, 2000) == 1) {
    sockaddr_in6 from{};
    socklen_t from_size = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    ASSERT_GT(n, 0);
    const std::optional<LineInfo> info = ParseLine(std::string_view(buffer, n));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->source, "::1");
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&from.sin6_addr));
    EXPECT_TRUE(seen.insert(info->seq).second);
  }
  ::close(fd);
  EXPECT_EQ(seen.size(), 100u);
}

// Over TCP: one connection per sender, octet-counted frames, each sender's numbers in order.
TEST(LoadgenTest, OverTcpEachSenderIsOneConnectionOfCountedFramesInOrder) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  // 200 messages fit the sockets' buffers: the run ends before anything is read.
  auto [status, output] = RunCommand(std::string(TALDRUM_LOADGEN) + " --transport tcp --port " +
                                     std::to_string(ntohs(address.sin_port)) +
                                     " --rate 20000 --count 200 --senders 2 --start-seq 1000");
  ASSERT_EQ(status, 0) << output;
  EXPECT_TRUE(output.starts_with("sent=200 errors=0 ")) << output;

  struct Frames final : FrameSink {
    // A message may come in two pieces, so they are joined; the copy is needed because the next
    // recv overwrites the buffer.
    bool Take(std::string_view head, std::string_view tail) override {
      messages.push_back(std::string(head) + std::string(tail));
      return true;
    }
    std::vector<std::string> messages;
  };
  std::map<std::string, std::vector<uint64_t>> numbers;  // by source address, in arrival order
  for (int connection = 0; connection < 2; ++connection) {
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &from_size);
    ASSERT_GE(fd, 0);
    // Each connection has its own reader, since a frame can begin in one recv and end in a later
    // one of the same stream.
    FrameReader reader(4096);
    Frames frames;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      // All n bytes must be taken with status kDone; a prefix that is no length would stop the
      // reader with kBadLength.
      ASSERT_EQ(reader.Read(std::string_view(buffer, static_cast<size_t>(n)), frames),
                (FrameReader::Result{static_cast<size_t>(n), FrameReader::Status::kDone}));
    }
    ::close(fd);
    EXPECT_EQ(reader.held(), 0u);  // no frame cut short
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    for (const std::string& message : frames.messages) {
      const std::optional<LineInfo> info = ParseLine(message);
      ASSERT_TRUE(info) << message;
      EXPECT_GE(message.size(), 120u);
      EXPECT_LE(message.size(), 200u);
      EXPECT_EQ(info->source, dotted);
      numbers[dotted].push_back(info->seq);
    }
  }
  ::close(listener);
  std::vector<uint64_t> even, odd;
  for (uint64_t seq = 1000; seq < 1200; seq += 2) {
    even.push_back(seq);
    odd.push_back(seq + 1);
  }
  EXPECT_EQ(numbers["127.0.0.2"], even);
  EXPECT_EQ(numbers["127.0.0.3"], odd);
}

// The relay benchmark's central server, run as the script runs it, until SIGTERM.
class CentralSink {
 public:
  // The port is picked beforehand because the sink refuses port 0. `dir` is kept by reference and
  // must outlive the object, so the tests declare it first.
  CentralSink(const testing::TempDir& dir, const std::string& extra = "")
      : dir_(dir), port_(testing::FreeTcpPort()) {
    // The leading exec makes the shell turn into the sink, so pid_ is the sink's own and SIGTERM
    // reaches it directly. The string is built before the fork, which leaves the child nothing to
    // do but run it.
    const std::string command = "exec " + std::string(TALDRUM_CENTRAL_SINK) + " --port " +
                                std::to_string(port_) + " --out " + dir_ / "central.log" +
                                " --pid-file " + dir_ / "sink.pid" + " " + extra + " >" +
                                dir_ / "sink.out" + " 2>&1";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The sink writes its pid file only after listen has succeeded, so once the file exists a
    // client can connect.
    started_ = testing::WaitUntil([&] { return testing::FileExists(dir_ / "sink.pid"); });
  }
  ~CentralSink() { Stop(); }

  bool started() const { return started_; }
  int port() const { return port_; }
  std::string Lines() const { return testing::ReadFileBytes(dir_ / "central.log"); }
  /// Stops it with SIGTERM; what it printed.
  std::string Stop() {
    // pid_ is -1 after a failed fork and after the first stop, so a second call, such as the
    // destructor's, only reads the file. Without this test, kill with -1 would signal every
    // process it is allowed to.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    // Read after waitpid, because the summary line is printed only as the sink ends.
    return testing::ReadFileBytes(dir_ / "sink.out");
  }

 private:
  const testing::TempDir& dir_;
  const int port_;
  pid_t pid_ = -1;
  bool started_ = false;
};

TEST(CentralSinkTest, RefusesAddressesOutsideLoopback) {
  auto [status, output] = RunCommand(std::string(TALDRUM_CENTRAL_SINK) +
                                     " --port 514 --out /dev/null --host 10.0.0.1");
  EXPECT_EQ(status, 2);
  EXPECT_EQ(output,
            "taldrum_central_sink: --host must be an IPv4 address in 127.0.0.0/8, not "
            "\"10.0.0.1\": this tool listens nowhere else\n");
}

// What the load generator sends over four connections arrives whole, one message a line, and the
// done file appears once the expected count is in.
TEST(CentralSinkTest, EveryFrameOfEveryConnectionIsOneLine) {
  testing::TempDir dir;
  CentralSink sink(dir, "--expect 400 --done " + dir / "done");
  ASSERT_TRUE(sink.started());
  auto [status, output] = RunCommand(std::string(TALDRUM_LOADGEN) + " --transport tcp --port " +
                                     std::to_string(sink.port()) +
                                     " --rate 20000 --count 400 --senders 4");
  ASSERT_EQ(status, 0) << output;
  // The sink creates this file only after it has written out the lines of the same read, so
  // central.log is complete by then.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::FileExists(dir / "done"); }));
  EXPECT_EQ(sink.Stop(), "messages=400 connections=4 bad_frames=0\n");
  // All four senders share central.log, so there is no sender folder to check. Their lines may
  // interleave; out_of_order stays 0 because it is counted per sender.
  LossCounter counter(0, 400, /*sender_folders=*/false);
  counter.AddFile("central.log", sink.Lines());
  EXPECT_EQ(counter.Report().Summary(),
            "expected=400 delivered=400 missing=0 duplicates=0 corrupt=0 foreign=0 misplaced=0 "
            "out_of_order=0 files=1 fraction=1.000000");
}

// Frames split across sends join up; a connection whose length prefix is no number is closed
// without harm to the others; a frame cut short by the peer's close shows as a short line.
TEST(CentralSinkTest, SplitBadAndCutFrames) {
  testing::TempDir dir;
  CentralSink sink(dir);
  ASSERT_TRUE(sink.started());
  testing::TcpClient good("127.0.0.2", sink.port());
  // The three sends make two frames. "5 hel" and "lo" join to "hello"; the "1" after it is the
  // first digit of the next length, 14, which covers "with", the LF and "LF inside" as 4 + 1 + 9
  // bytes.
  ASSERT_TRUE(good.Send("5 hel"));
  ASSERT_TRUE(good.WaitDelivered());
  ASSERT_TRUE(good.Send("lo1"));
  ASSERT_TRUE(good.WaitDelivered());
  ASSERT_TRUE(good.Send("4 with\nLF inside"));
  ASSERT_TRUE(testing::WaitUntil([&] { return sink.Lines() == "hello\nwith\nLF inside\n"; }))
      << sink.Lines();

  testing::TcpClient bad("127.0.0.3", sink.port());
  ASSERT_TRUE(bad.Send("12a hello"));
  EXPECT_TRUE(bad.WaitClosedByPeer());

  testing::TcpClient cut("127.0.0.4", sink.port());
  // Ten bytes are announced and three sent. When the sink sees the close it finishes the frame as
  // it stands, and "abc" becomes a line.
  ASSERT_TRUE(cut.Send("10 abc"));
  ASSERT_TRUE(cut.WaitDelivered());
  cut.Close();
  ASSERT_TRUE(good.Send("3 end"));
  // 29 bytes are 6 for hello, 15 for the message with the LF inside, and 4 each for abc and end.
  ASSERT_TRUE(testing::WaitUntil([&] { return sink.Lines().size() == 29; })) << sink.Lines();
  const std::string lines = sink.Lines();
  // The sink may meet the close and the last frame in one wake-up or in two, and in either order,
  // so both results are right.
  EXPECT_TRUE(lines == "hello\nwith\nLF inside\nabc\nend\n" ||
              lines == "hello\nwith\nLF inside\nend\nabc\n")
      << lines;
  good.Close();
  const std::string said = sink.Stop();
  EXPECT_TRUE(said.starts_with("taldrum_central_sink: 127.0.0.3:")) << said;
  // The sink counts frames, not lines: hello, the one with the LF inside, abc and end make 4. The
  // connection it closed itself is among the 3.
  EXPECT_TRUE(said.ends_with(": no frame length; connection closed\n"
                             "messages=4 connections=3 bad_frames=1\n"))
      << said;
}

// A TCP listener on 127.0.0.1 at an ephemeral port.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000001);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// What one TLS connection brought: its source address and its messages, decrypted by Taldrum's
// own TLS code and read by its framing, as the receiver reads them.
struct TlsConnection {
  std::string source;
  std::vector<std::string> messages;
};

// Runs the load generator with `options` against a TLS server that serves one connection at a
// time until the client ends it; returns the load generator's output and every connection's
// messages.
std::pair<std::string, std::vector<TlsConnection>> RunOverTls(TlsServer& server,
                                                              const std::string& options) {
  Listener listener;
  // Set by the client thread and polled here, hence atomic; `result` needs no such care, as it is
  // read only after join.
  std::atomic<bool> finished = false;
  std::pair<int, std::string> result;
  std::thread client([&] {
    result = RunCommand(std::string(TALDRUM_LOADGEN) + " --transport tls --port " +
                        std::to_string(listener.port) + " " + options);
    finished = true;
  });
  struct Frames final : FrameSink {
    bool Take(std::string_view head, std::string_view tail) override {
      messages->push_back(std::string(head) + std::string(tail));
      return true;
    }
    std::vector<std::string>* messages = nullptr;
  };
  std::vector<TlsConnection> connections;
  for (;;) {
    pollfd wait{listener.fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) != 1) {
      // Looked at only when no connection is waiting, so one that a finished client left in the
      // backlog is still served.
      if (finished) break;
      continue;
    }
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const int fd = ::accept(listener.fd, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (fd < 0) break;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
    connections.push_back({dotted, {}});
    std::unique_ptr<TlsSession> session = server.NewSession();
    FrameReader reader(4096);
    Frames frames;
    // The pointer stays valid for this connection, because the vector grows only at the start of
    // the next one.
    frames.messages = &connections.back().messages;
    char buffer[16384];
    for (;;) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) {
        // Ten seconds of silence become a failure instead of a hang. The loop is left with break
        // so that the function still reaches join; destroying a thread that was not joined would
        // end the program.
        ADD_FAILURE() << "the load generator went quiet without closing";
        break;
      }
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;  // the client's end, after its close_notify
      std::string plain, reply, failure;
      if (!session->Receive(std::string_view(buffer, static_cast<size_t>(n)), plain, reply,
                            failure)) {
        ADD_FAILURE() << failure;
        break;
      }
      // The handshake needs the server's answers sent back, even when Receive yielded no plain
      // text; the client waits for them.
      if (!reply.empty()) {
        EXPECT_EQ(::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(reply.size()));
      }
      EXPECT_EQ(reader.Read(plain, frames),
                (FrameReader::Result{plain.size(), FrameReader::Status::kDone}));
    }
    EXPECT_EQ(reader.held(), 0u);  // no frame cut short
    ::close(fd);
  }
  client.join();
  EXPECT_EQ(result.first, 0) << result.second;
  return {result.second, connections};
}

class LoadgenTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // -nodes leaves the key without a passphrase, so nothing prompts for one, and umask 077 keeps
    // the key file readable by its owner only.
    const std::string command = "cd '" + dir_.path() +
                                "' && umask 077 && openssl req -x509 -newkey ec -pkeyopt "
                                "ec_paramgen_curve:P-256 -nodes -subj /CN=bench -days 2 "
                                "-keyout server.key -out server.pem >/dev/null 2>&1";
    // A skip in SetUp also keeps the test body from running, so server_ is not used while it is
    // null.
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the openssl tool made no certificate";
    TlsSettings settings;
    settings.cert_file = dir_ / "server.pem";
    settings.key_file = dir_ / "server.key";
    server_ = TlsServer::Create(settings);
  }

  /// The numbers of `messages`, each checked to be a benchmark message from `source`.
  static std::vector<uint64_t> Numbers(const std::vector<std::string>& messages,
                                       const std::string& source) {
    std::vector<uint64_t> numbers;
    for (const std::string& message : messages) {
      const std::optional<LineInfo> info = ParseLine(message);
      EXPECT_TRUE(info) << message;
      // A function that returns a value cannot use ASSERT_TRUE, so a bad message is reported above
      // and passed over here, before the empty optional would be read.
      if (!info) continue;
      EXPECT_EQ(info->source, source);
      numbers.push_back(info->seq);
    }
    return numbers;
  }

  testing::TempDir dir_;
  std::unique_ptr<TlsServer> server_;
};

// One TLS connection per sender; what Taldrum's TLS code decrypts is the same octet-counted
// frames as over TCP, each sender's numbers in order.
TEST_F(LoadgenTlsTest, EachSenderIsOneConnectionOfCountedFramesInOrder) {
  auto [output, connections] =
      RunOverTls(*server_, "--rate 20000 --count 200 --senders 2 --start-seq 1000");
  EXPECT_TRUE(output.starts_with("sent=200 errors=0 ")) << output;
  EXPECT_NE(output.find(" tls=TLSv1.3/"), std::string::npos) << output;
  ASSERT_EQ(connections.size(), 2u);
  std::map<std::string, std::vector<uint64_t>> numbers;
  for (const TlsConnection& connection : connections)
    numbers[connection.source] = Numbers(connection.messages, connection.source);
  std::vector<uint64_t> even, odd;
  for (uint64_t seq = 1000; seq < 1200; seq += 2) {
    even.push_back(seq);
    odd.push_back(seq + 1);
  }
  EXPECT_EQ(numbers["127.0.0.2"], even);
  EXPECT_EQ(numbers["127.0.0.3"], odd);
}

// --handshakes: a fresh connection per message, each with exactly its one message, every number
// once, from its sender's address.
TEST_F(LoadgenTlsTest, HandshakesAreOneConnectionPerMessage) {
  auto [output, connections] = RunOverTls(*server_, "--handshakes 7 --senders 3");
  EXPECT_TRUE(output.starts_with("sent=7 errors=0 ")) << output;
  ASSERT_EQ(connections.size(), 7u);
  std::set<uint64_t> seen;
  for (const TlsConnection& connection : connections) {
    const std::vector<uint64_t> numbers = Numbers(connection.messages, connection.source);
    ASSERT_EQ(numbers.size(), 1u) << connection.source;
    // The sender is the number modulo 3: number 4 gives 1, hence 127.0.0.3.
    EXPECT_EQ(connection.source, "127.0.0." + std::to_string(2 + numbers[0] % 3));
    EXPECT_TRUE(seen.insert(numbers[0]).second);
  }
  EXPECT_EQ(seen, (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6}));
}

// A server that closes at once fails the handshake: a run of long connections stops there, while
// --handshakes counts each such connection as an error and goes on.
TEST(LoadgenTest, AFailedTlsHandshakeFailsTheRunOrCountsAsAnError) {
  // `connections` must match what the generator opens: too few could leave a handshake unanswered,
  // and each one too many costs a wait of ten seconds.
  const auto run = [](const std::string& options, int connections) {
    Listener listener;
    std::thread closer([&] {
      for (int i = 0; i < connections; ++i) {
        pollfd wait{listener.fd, POLLIN, 0};
        // The timeout lets the thread end even if the generator never connects, so the join below
        // cannot hang.
        if (::poll(&wait, 1, 10000) == 1) ::close(::accept(listener.fd, nullptr, nullptr));
      }
    });
    auto result = RunCommand(std::string(TALDRUM_LOADGEN) + " --transport tls --port " +
                             std::to_string(listener.port) + " " + options);
    closer.join();
    return result;
  };
  auto [status, output] = run("--count 4 --senders 1", 1);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(output.starts_with("taldrum_loadgen: TLS handshake: ")) << output;

  std::tie(status, output) = run("--handshakes 3 --senders 1", 3);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(output.starts_with("taldrum_loadgen: 127.0.0.2: TLS handshake: ")) << output;
  // `sent` includes the failed attempts: three failed handshakes give sent=3 errors=3, and the
  // exit status is still 0. The summary line follows directly after the last notice.
  EXPECT_NE(output.find("(counted as an error; going on)\nsent=3 errors=3 "), std::string::npos)
      << output;
  EXPECT_NE(output.find(" tls=none\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace taldrum::bench
