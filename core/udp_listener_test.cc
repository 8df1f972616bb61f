#include "core/udp_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/address.h"
#include "core/error.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::FreeUdpPort;
using testing::PortHolder;
using testing::PumpUntil;
using testing::SendDatagram;

struct Received {
  std::string peer;
  std::string data;
  bool operator==(const Received&) const = default;
};

// The real socket, with failed waits and losses that the test chooses: a failing wait cannot be
// had on demand, and the socket tests show where the system's drop counts come from.
class ScriptedSocket final : public UdpSocket {
 public:
  /// The next `failures` waits fail; each receive that takes datagrams finds `lost_per_receive`
  /// more lost, added to `lost` as well (read it once the listener has stopped).
  ScriptedSocket(std::unique_ptr<UdpSocket> real, int failures, uint64_t lost_per_receive,
                 uint64_t& lost)
      : real_(std::move(real)),
        failures_(failures),
        lost_per_receive_(lost_per_receive),
        lost_(lost) {}

  size_t Receive(HandOverQueue& queue, int timeout_ms) override {
    if (failures_ > 0) {
      --failures_;
      throw Error("Socket Error # 22\r\nInvalid argument");
    }
    const size_t taken = real_->Receive(queue, timeout_ms);
    if (taken > 0) {
      own_lost_ += lost_per_receive_;
      lost_ += lost_per_receive_;
    }
    return taken;
  }
  void Interrupt() override { real_->Interrupt(); }
  uint64_t Lost() override { return own_lost_; }

 private:
  std::unique_ptr<UdpSocket> real_;
  int failures_;
  uint64_t lost_per_receive_;
  uint64_t own_lost_ = 0;  // this socket's, as the system counts from the socket's making
  uint64_t& lost_;
};

// The real socket, except that its first timed wait takes nothing and ends only as the stop
// begins, a moment late: datagrams that arrived meanwhile still wait in the socket.
class LateWakeSocket final : public UdpSocket {
 public:
  LateWakeSocket(std::unique_ptr<UdpSocket> real, uint64_t lost_per_receive)
      : real_(std::move(real)), lost_per_receive_(lost_per_receive) {}

  size_t Receive(HandOverQueue& queue, int timeout_ms) override {
    if (timeout_ms >= 0 && !woken_late_) {
      std::unique_lock<std::mutex> lock(mutex_);
      interrupted_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return interrupted_; });
      woken_late_ = true;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return 0;
    }
    const size_t taken = real_->Receive(queue, timeout_ms);
    if (taken > 0) lost_ += lost_per_receive_;
    return taken;
  }
  void Interrupt() override {
    real_->Interrupt();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      interrupted_ = true;
    }
    interrupted_changed_.notify_all();
  }
  uint64_t Lost() override { return lost_; }

 private:
  std::unique_ptr<UdpSocket> real_;
  uint64_t lost_per_receive_;
  uint64_t lost_ = 0;        // listener thread only
  bool woken_late_ = false;  // listener thread only
  std::mutex mutex_;         // guards interrupted_
  std::condition_variable interrupted_changed_;
  bool interrupted_ = false;
};

// A listener of its own on a free port, for the tables: what it hands over, in order. The
// listener comes last, so that it stops, handing over what it still holds, while the vector it
// hands over into still lives.
struct Collector {
  Collector(MainThreadQueue& main_thread, int32_t buffer) : listener(main_thread) {
    listener.DefaultPort = FreeUdpPort();
    listener.BufferSize = buffer;
    listener.OnUDPRead = [this](std::span<const ReceivedMessage> datagrams) {
      for (const ReceivedMessage& d : datagrams) received.emplace_back(d.payload);
      count.Set(received.size());
    };
  }
  std::vector<std::string> received;
  testing::Watched<size_t> count{0};  // received.size(), for other threads
  UdpListener listener;
};

class UdpListenerTest : public ::testing::Test {
 protected:
  UdpListenerTest() {
    listener_.OnError = [this](const std::string& line) { errors_.push_back(line); };
  }
  /// Makes the listener's socket a ScriptedSocket.
  void Script(int failures, uint64_t lost_per_receive) {
    listener_.bind_socket = [=, this](int port, size_t size, size_t batch, int buffer, bool ipv6) {
      return std::make_unique<ScriptedSocket>(UdpSocket::Bind(port, size, batch, buffer, ipv6),
                                              failures, lost_per_receive, lost_);
    };
  }
  void Listen(int port, int buffer_size) {
    listener_.DefaultPort = port;
    listener_.BufferSize = buffer_size;
    listener_.OnUDPRead = [this](std::span<const ReceivedMessage> datagrams) {
      for (const ReceivedMessage& d : datagrams) {
        received_.push_back({FormatSender(d.address), std::string(d.payload)});
      }
    };
    listener_.SetActive(true);
  }
  bool WaitFor(size_t count) {
    return PumpUntil(loop_, [&] { return received_.size() >= count; });
  }

  EventLoop loop_;
  UdpListener listener_{loop_};
  std::vector<Received> received_;
  std::vector<std::string> errors_;  // what OnError passed on
  uint64_t lost_ = 0;                // what a ScriptedSocket made up
};

TEST_F(UdpListenerTest, DeliversWholeDatagramsInOrderAndDropsLongerOnesWithoutTrace) {
  if (!testing::SourceAddressesArrive()) {
    GTEST_SKIP() << "datagrams from 127.0.0.2 arrive here from 127.0.0.1 (Wine)";
  }
  const int port = FreeUdpPort();
  Listen(port, 16);
  const std::string exact(16, 'x');
  const std::string binary("\0\r\n\xff\x80 end", 9);
  SendDatagram("127.0.0.2", port, exact);
  SendDatagram("127.0.0.3", port, exact + "y");  // one byte too long
  SendDatagram("127.0.0.3", port, binary);
  SendDatagram("127.0.0.4", port, "");
  ASSERT_TRUE(WaitFor(3));
  EXPECT_EQ(received_, (std::vector<Received>{
                           {"127.0.0.2", exact}, {"127.0.0.3", binary}, {"127.0.0.4", ""}}));
}

TEST_F(UdpListenerTest, StoppingHandsOverWhatHadAlreadyArrivedAndFreesThePort) {
  struct Case {
    std::string name;
    int32_t buffer;
    size_t queue_bytes;
    size_t size;
    int count;
  };
  const Case cases[] = {
      {"a few, in the queue or the socket", 64, 1 << 20, 2, 5},
      // 16 datagrams a batch; 65 fill the queue, and the rest wait in the socket.
      {"more than two batches in the socket behind a full queue", 65535, 0, 1000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector collector(loop_, c.buffer);
    UdpListener& listener = collector.listener;
    const int port = listener.DefaultPort;
    listener.queue_bytes = c.queue_bytes;
    listener.SetActive(true);
    std::vector<std::string> sent;
    for (int i = 0; i < c.count; ++i) {
      sent.push_back(std::to_string(i));
      sent.back().resize(c.size, '.');
      SendDatagram("127.0.0.2", port, sent.back());
    }
    // No pumping: the datagrams still wait in the socket or in a pending hand-over.
    listener.SetActive(false);
    EXPECT_FALSE(listener.Active());
    EXPECT_EQ(collector.received, sent);
    EXPECT_TRUE(PortHolder(port).holding());
  }
}

// A steady light stream is held back for a few rounds at a time. That must neither keep its
// last datagrams from the main thread when the stream pauses, nor lose what a held round has when
// the listener stops.
TEST_F(UdpListenerTest, HeldRoundsGoOnWhenTheStreamPausesAndAtTheStop) {
  const int port = FreeUdpPort();
  listener_.gather_rounds = 3;
  Listen(port, 64);
  std::vector<Received> sent;
  auto send = [&](const std::string& text) {
    sent.push_back({"127.0.0.1", text});
    SendDatagram("127.0.0.1", port, text);
  };
  for (int i = 0; i < 8; ++i) {
    send("steady " + std::to_string(i));
    // The main thread keeps taking hand-overs meanwhile, so a held round is not taken by chance.
    PumpUntil(loop_, [] { return false; }, std::chrono::milliseconds(15));
  }
  ASSERT_TRUE(WaitFor(sent.size()));
  for (int i = 0; i < 5; ++i) send("then " + std::to_string(i));
  listener_.SetActive(false);  // no pumping: they wait in the socket or in a held round
  EXPECT_EQ(received_, sent);
}

TEST_F(UdpListenerTest, HandsOverInArrivalOrderAndEndsEveryHandOver) {
  if (!testing::SourceAddressesArrive()) {
    GTEST_SKIP() << "datagrams from 127.0.0.2 arrive here from 127.0.0.1 (Wine)";
  }
  const int port = FreeUdpPort();
  std::vector<std::string> events;
  listener_.DefaultPort = port;
  listener_.OnUDPRead = [&](std::span<const ReceivedMessage> datagrams) {
    for (const ReceivedMessage& d : datagrams) {
      events.push_back(FormatSender(d.address) + " " + std::string(d.payload));
    }
    events.push_back("end");
  };
  listener_.SetActive(true);
  std::vector<std::string> sent;
  for (int i = 0; i < 600; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 3);
    const std::string text = "message " + std::to_string(i);
    SendDatagram(from, port, text);
    sent.push_back(from + " " + text);
    // Let the main thread take some hand-overs while datagrams still arrive.
    if (i % 100 == 0) loop_.RunWaiting();
  }
  ASSERT_TRUE(PumpUntil(loop_, [&] {
    return events.size() > sent.size() && events.back() == "end" &&
           std::count(events.begin(), events.end(), "end") + sent.size() == events.size();
  }));
  std::vector<std::string> messages;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == "end") {
      // A hand-over ends after at least one datagram.
      EXPECT_TRUE(i > 0 && events[i - 1] != "end") << i;
    } else {
      messages.push_back(events[i]);
    }
  }
  EXPECT_EQ(messages, sent);
}

TEST_F(UdpListenerTest, AFullQueueLeavesDatagramsInTheSocketUntilTheMainThreadCatchesUp) {
  const int port = FreeUdpPort();
  listener_.queue_bytes = 1000;
  Listen(port, 200);
  std::vector<Received> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back({"127.0.0.1", std::string(99, 'a') + static_cast<char>('0' + i % 10)});
    SendDatagram("127.0.0.1", port, sent.back().data);
  }
  // The main thread is busy elsewhere for a moment: ten datagrams fill the queue, the other forty
  // wait in the socket meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(WaitFor(50));
  EXPECT_EQ(received_, sent);

  SendDatagram("127.0.0.1", port, "after");
  ASSERT_TRUE(WaitFor(51));
  EXPECT_EQ(received_.back(), (Received{"127.0.0.1", "after"}));
}

TEST_F(UdpListenerTest, AnExceptionOfTheEventLosesOnlyThatHandOver) {
  if (!testing::SourceAddressesArrive()) {
    GTEST_SKIP() << "datagrams from 127.0.0.2 arrive here from 127.0.0.1 (Wine)";
  }
  const int port = FreeUdpPort();
  listener_.DefaultPort = port;
  int hand_overs = 0;
  listener_.OnUDPRead = [&](std::span<const ReceivedMessage> datagrams) {
    ++hand_overs;
    for (const ReceivedMessage& d : datagrams) {
      if (d.payload == "bad") throw Error("event failed");
      received_.push_back({FormatSender(d.address), std::string(d.payload)});
    }
  };
  listener_.SetActive(true);
  SendDatagram("127.0.0.2", port, "bad");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return hand_overs == 1; }));
  SendDatagram("127.0.0.2", port, "good");
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(received_, (std::vector<Received>{{"127.0.0.2", "good"}}));
}

TEST_F(UdpListenerTest, SeveralMiBCrossManyHandOversWholeWhateverTheBuffer) {
  struct Case {
    int32_t buffer;
    size_t size;
    size_t count;
  };
  const Case cases[] = {
      {8192, 1000, 4096},       // 4 MiB through a queue of 1 MiB a side
      {2 << 20, 8000, 512},     // a buffer above 1 MiB
      {2147483647, 65507, 64},  // the largest setting and the largest datagram
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    Collector collector(loop_, c.buffer);
    const int port = collector.listener.DefaultPort;
    const std::vector<std::string>& received = collector.received;
    testing::Watched<size_t>& count = collector.count;
    collector.listener.SetActive(true);
    const auto payload = [&](size_t i) {
      std::string text = std::to_string(i) + " ";
      text.resize(c.size, static_cast<char>('a' + i % 26));
      return text;
    };
    // A sender that keeps no more than about 128 KiB on its way, which any socket buffer holds.
    const size_t window = std::max<size_t>(2, (128 << 10) / c.size);
    std::atomic<bool> given_up{false};
    std::thread sender([&] {
      for (size_t i = 0; i < c.count; ++i) {
        count.WaitUntil([&](size_t seen) { return i < seen + window || given_up; });
        SendDatagram("127.0.0.1", port, payload(i));
      }
    });
    const bool all = PumpUntil(
        loop_, [&] { return received.size() >= c.count; }, std::chrono::seconds(60));
    given_up = true;
    count.Set(SIZE_MAX);
    sender.join();
    ASSERT_TRUE(all) << received.size() << " of " << c.count;
    ASSERT_EQ(received.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) ASSERT_EQ(received[i], payload(i)) << i;
  }
}

TEST_F(UdpListenerTest, AFailedWaitIsReportedAndTheListenerReceivesOn) {
  Script(1, 0);
  const int port = FreeUdpPort();
  Listen(port, 64);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !errors_.empty(); }));
  SendDatagram("127.0.0.1", port, "after");
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(received_.back().data, "after");
  // One line: the break inside a socket error's text is not passed on.
  EXPECT_EQ(errors_, std::vector<std::string>{"UDPRead: Socket Error # 22 Invalid argument"});
}

// The sum of the counts in lines "UDPRead: <n> datagrams lost: receive buffer full".
uint64_t ReportedLost(const std::vector<std::string>& lines) {
  uint64_t lost = 0;
  const std::string prefix = "UDPRead: ";
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    const size_t blank = line.find(' ', prefix.size());
    EXPECT_EQ(line.substr(blank), " datagrams lost: receive buffer full") << line;
    lost += std::stoull(line.substr(prefix.size(), blank - prefix.size()));
  }
  return lost;
}

TEST_F(UdpListenerTest, LossesAreReportedAtMostOnceASecondAndAllOfThemByTheStop) {
  Script(0, 3);
  const int port = FreeUdpPort();
  const auto start = std::chrono::steady_clock::now();
  Listen(port, 64);
  // The first loss is reported at once, the next when its second is up, though nothing else
  // arrives meanwhile.
  SendDatagram("127.0.0.1", port, "one");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return ReportedLost(errors_) == 3; }));
  SendDatagram("127.0.0.1", port, "two");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return ReportedLost(errors_) == 6; }));
  for (int i = 0; i < 50; ++i) {
    SendDatagram("127.0.0.1", port, "more");
    loop_.RunWaiting();
  }
  ASSERT_TRUE(WaitFor(52));
  listener_.SetActive(false);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(ReportedLost(errors_), lost_);
  EXPECT_EQ(listener_.Dropped(), lost_);
  // One at once, one a second after each, one at the stop.
  EXPECT_LE(errors_.size(), static_cast<size_t>(seconds.count()) + 3);
}

TEST_F(UdpListenerTest, AStopThatEndsAWaitForALossReportStillHandsOverWhatArrived) {
  listener_.bind_socket = [](int port, size_t size, size_t batch, int buffer, bool ipv6) {
    return std::make_unique<LateWakeSocket>(UdpSocket::Bind(port, size, batch, buffer, ipv6), 3);
  };
  const int port = FreeUdpPort();
  Listen(port, 64);
  // The second loss comes within a second of the first: its report waits, so the thread's next
  // wait for datagrams is a timed one.
  SendDatagram("127.0.0.1", port, "one");
  ASSERT_TRUE(PumpUntil(loop_, [&] { return ReportedLost(errors_) == 3; }));
  SendDatagram("127.0.0.1", port, "two");
  ASSERT_TRUE(WaitFor(2));
  SendDatagram("127.0.0.1", port, "three");
  SendDatagram("127.0.0.1", port, "four");
  listener_.SetActive(false);
  std::vector<std::string> payloads;
  for (const Received& r : received_) payloads.push_back(r.data);
  EXPECT_EQ(payloads, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(ReportedLost(errors_), listener_.Dropped());
}

TEST_F(UdpListenerTest, ASecondActivationReportsItsOwnLosses) {
  Script(0, 3);
  for (int activation = 1; activation <= 2; ++activation) {
    SCOPED_TRACE(activation);
    errors_.clear();
    const int port = FreeUdpPort();
    Listen(port, 64);
    SendDatagram("127.0.0.1", port, "one");
    ASSERT_TRUE(WaitFor(static_cast<size_t>(activation)));
    listener_.SetActive(false);
    EXPECT_EQ(ReportedLost(errors_), 3u);
  }
  EXPECT_EQ(listener_.Dropped(), 6u);
}

TEST_F(UdpListenerTest, ActivationFailuresLeaveItInactive) {
  const int taken = FreeUdpPort();
  PortHolder holder(taken);
  ASSERT_TRUE(holder.holding());
  const std::string bind_error = "Could not bind socket. Address and port are already in use.";
  struct Case {
    int port;
    int buffer;
    std::string message;
  };
  const Case cases[] = {
      {taken, 8192, bind_error},
      {65536, 8192, bind_error},
      {FreeUdpPort(), -1, "Range check error"},
      {FreeUdpPort(), 0, "Buffer size 0 cannot receive any datagram"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    UdpListener listener(loop_);
    listener.DefaultPort = c.port;
    listener.BufferSize = c.buffer;
    try {
      listener.SetActive(true);
      ADD_FAILURE() << "activation succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(listener.Active());
  }
}

}  // namespace
}  // namespace taldrum
