// The TCP listener over real loopback connections: framing across reads, the limits, a full
// queue, stalled and reset connections, and the stop.
#include "core/tcp_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "core/address.h"
#include "core/error.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::FreeTcpPort;
using testing::PumpUntil;
using testing::TcpClient;

struct Received {
  std::string peer;
  std::string data;
  bool operator==(const Received&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Received& r) {
  return out << r.peer << " \"" << r.data << "\"";
}

// An octet-counted frame.
std::string Counted(std::string_view message) {
  return std::to_string(message.size()) + " " + std::string(message);
}

// The real listening socket, with what a test needs to make happen on demand: two connections
// readable in one round, and a sender that never runs dry once the stop has begun.
class ScriptedTcpSocket final : public TcpSocket {
 public:
  explicit ScriptedTcpSocket(std::unique_ptr<TcpSocket> real) : real_(std::move(real)) {}

  /// The next round that finds one connection readable waits until a second one is too.
  std::atomic<bool> pair_next_round{false};
  /// Once the stop has begun, a read that finds nothing gets a fresh message instead.
  std::atomic<bool> endless_after_stop{false};
  /// A read takes at most this many bytes (0: as many as asked), as from a connection whose
  /// window is smaller than what the listener asks for.
  std::atomic<size_t> read_cap{0};
  /// Reads that took the whole cap, and gathering waits in a round that had one.
  std::atomic<int> capped_reads{0};
  std::atomic<int> sleeps_after_capped_read{0};

  void Wait(Ready& ready, std::chrono::milliseconds timeout) override {
    capped_round_ = false;
    real_->Wait(ready, timeout);
    if (!pair_next_round) return;
    while (!ready.accept && ready.readable.size() == 1) {
      Ready more;
      real_->Wait(more, timeout);
      if (more.readable.empty() && !more.accept) return;  // woken
      ready.accept = more.accept;
      for (size_t slot : more.readable) {
        if (slot != ready.readable[0]) ready.readable.push_back(slot);
      }
    }
    if (ready.readable.size() > 1) pair_next_round = false;
  }
  void Sleep(std::chrono::milliseconds timeout) override {
    if (capped_round_) ++sleeps_after_capped_read;
    real_->Sleep(timeout);
  }
  Accepted Accept(size_t slot, TcpPeer& peer) override { return real_->Accept(slot, peer); }
  bool Refuse(TcpPeer& peer) override { return real_->Refuse(peer); }
  void StopListening() override { real_->StopListening(); }
  ptrdiff_t Read(size_t slot, char* buffer, size_t size) override {
    if (read_cap > 0) size = std::min<size_t>(size, read_cap);
    const ptrdiff_t n = real_->Read(slot, buffer, size);
    if (read_cap > 0 && n == static_cast<ptrdiff_t>(size)) {
      ++capped_reads;
      capped_round_ = true;
    }
    if (n != kNothingYet || !endless_after_stop || !stopping_) return n;
    // Bounded, so that a listener that reads on and on ends the test rather than hanging it.
    if (++endless_reads_ > 1000) return 0;
    const std::string_view more = "more\n";
    const size_t length = std::min(size, more.size());
    std::memcpy(buffer, more.data(), length);
    return static_cast<ptrdiff_t>(length);
  }
  ptrdiff_t Write(size_t slot, const char* data, size_t size) override {
    return real_->Write(slot, data, size);
  }
  size_t Waiting(size_t slot) override { return real_->Waiting(slot); }
  void Close(size_t slot) override { real_->Close(slot); }
  void Wake() override {
    stopping_ = true;
    real_->Wake();
  }

 private:
  std::unique_ptr<TcpSocket> real_;
  std::atomic<bool> stopping_{false};
  int endless_reads_ = 0;
  bool capped_round_ = false;  // a read of the round since the last Wait() took the whole cap
};

class TcpListenerTest : public ::testing::Test {
 protected:
  // The stop hands over what the connections still hold, into members declared after the
  // listener: it must come while they live.
  ~TcpListenerTest() override { listener_.SetActive(false); }
  /// Makes the listener's socket a ScriptedTcpSocket, which `scripted_` points to while it lives.
  void Script() {
    listener_.listen_socket = [this](int port, size_t slot_count, bool ipv6) {
      auto socket = std::make_unique<ScriptedTcpSocket>(TcpSocket::Listen(port, slot_count, ipv6));
      scripted_ = socket.get();
      return socket;
    };
  }
  void Listen(int buffer_size = 8192) {
    port_ = FreeTcpPort();
    listener_.DefaultPort = port_;
    listener_.BufferSize = buffer_size;
    listener_.OnTCPRead = [this](std::span<const ReceivedMessage> messages) {
      for (const ReceivedMessage& m : messages) {
        received_.push_back({FormatSender(m.address), std::string(m.payload)});
      }
    };
    listener_.OnError = [this](const std::string& line) { errors_.push_back(line); };
    listener_.SetActive(true);
  }
  bool WaitFor(size_t count) {
    return PumpUntil(loop_, [&] { return received_.size() >= count; });
  }
  bool WaitForConnections(size_t count) {
    return PumpUntil(loop_, [&] { return listener_.Connections() == count; });
  }
  // The messages received from `peer`, in order.
  std::vector<std::string> From(const std::string& peer) const {
    std::vector<std::string> texts;
    for (const Received& r : received_) {
      if (r.peer == peer) texts.push_back(r.data);
    }
    return texts;
  }

  EventLoop loop_;
  TcpListener listener_{loop_};
  int port_ = 0;
  std::vector<Received> received_;
  std::vector<std::string> errors_;
  ScriptedTcpSocket* scripted_ = nullptr;
};

TEST_F(TcpListenerTest, EachConnectionsFramesArriveInOrderWithTheirSender) {
  Listen();
  const std::string binary("\0\r\xff\x80 x", 6);
  TcpClient a("127.0.0.2", port_);
  TcpClient b("127.0.0.3", port_);
  ASSERT_TRUE(a.Send(Counted("a1") + "a2\n" + Counted(binary)));
  ASSERT_TRUE(b.Send("b1\n\n" + Counted("b 3\n")));
  ASSERT_TRUE(a.Send("a4\r\n"));
  ASSERT_TRUE(WaitFor(7));
  EXPECT_EQ(From("127.0.0.2"), (std::vector<std::string>{"a1", "a2", binary, "a4\r"}));
  EXPECT_EQ(From("127.0.0.3"), (std::vector<std::string>{"b1", "", "b 3\n"}));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(TcpListenerTest, FramesAroundTheBufferSizeAcrossManyReads) {
  // Longer than one read of the listener, so that messages span reads.
  constexpr int kBuffer = 100000;
  Listen(kBuffer);
  const std::string exact(kBuffer, 'e');
  const std::string shorter(kBuffer - 1, 's');
  const std::string longer(kBuffer + 1, 'l');
  TcpClient client("127.0.0.2", port_);
  ASSERT_TRUE(client.Send(Counted(longer) + Counted(exact) + shorter + "\n" + longer + "\n" +
                          exact + "\n" + Counted("after")));
  ASSERT_TRUE(WaitFor(4));
  ASSERT_EQ(received_.size(), 4u);
  EXPECT_EQ(received_[0].data, exact);
  EXPECT_EQ(received_[1].data, shorter);
  EXPECT_EQ(received_[2].data, exact);
  EXPECT_EQ(received_[3].data, "after");
  EXPECT_EQ(listener_.Skipped(), 2u);
  EXPECT_EQ(listener_.Connections(), 1u);  // a skipped frame keeps the connection
}

TEST_F(TcpListenerTest, OneByteWritesMakeTheSameMessages) {
  Listen(16);
  TcpClient client("127.0.0.2", port_);
  const std::string stream =
      Counted("one") + "two\n" + std::string(17, 'x') + "\n" + Counted("three") + "four";
  for (char c : stream) ASSERT_TRUE(client.Send(std::string_view(&c, 1)));
  client.Close();  // "four" is the unterminated last frame
  ASSERT_TRUE(WaitFor(4));
  EXPECT_EQ(From("127.0.0.2"), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(listener_.Skipped(), 1u);
}

TEST_F(TcpListenerTest, ABadLengthClosesOnlyThatConnectionWithALineNamingThePeer) {
  Listen();
  TcpClient bad("127.0.0.2", port_);
  TcpClient good("127.0.0.3", port_);
  ASSERT_TRUE(bad.Send(Counted("kept") + "12x4 lost\nlost too\n"));
  EXPECT_TRUE(bad.WaitClosedByPeer());
  ASSERT_TRUE(good.Send("still here\n"));
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(From("127.0.0.2"), std::vector<std::string>{"kept"});
  EXPECT_EQ(From("127.0.0.3"), std::vector<std::string>{"still here"});
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !errors_.empty(); }));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].rfind("TCPRead: 127.0.0.2:", 0), 0u) << errors_[0];
  EXPECT_NE(errors_[0].find(": a frame's length is not a number of 1 to 10 digits; connection "
                            "closed"),
            std::string::npos)
      << errors_[0];
}

TEST_F(TcpListenerTest, WhatArrivedOfTheLastFrameIsStoredWhenTheConnectionEnds) {
  Listen();
  TcpClient closed("127.0.0.2", port_);
  TcpClient reset("127.0.0.3", port_);
  ASSERT_TRUE(closed.Send("done\nunterminated"));
  closed.Close();
  // A reset may discard what the socket still holds (Windows does), so it comes only once the
  // listener has read the bytes: the cut frame is then the listener's to keep.
  ASSERT_TRUE(reset.Send("before\n" + Counted("cut short").substr(0, 7)));
  ASSERT_TRUE(PumpUntil(loop_, [&] { return From("127.0.0.3").size() == 1; }));
  reset.Close(/*reset=*/true);
  // The last message of each comes only once its connection has ended.
  ASSERT_TRUE(WaitFor(4));
  EXPECT_TRUE(WaitForConnections(0));
  EXPECT_EQ(From("127.0.0.2"), (std::vector<std::string>{"done", "unterminated"}));
  EXPECT_EQ(From("127.0.0.3"), (std::vector<std::string>{"before", "cut s"}));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(TcpListenerTest, AStalledConnectionHoldsUpNoOther) {
  Listen();
  TcpClient stalled("127.0.0.2", port_);
  TcpClient busy("127.0.0.3", port_);
  ASSERT_TRUE(stalled.Send("20 the first half"));
  std::vector<std::string> sent;
  std::string burst;
  for (int i = 0; i < 2000; ++i) {
    sent.push_back("busy " + std::to_string(i));
    burst += Counted(sent.back());
  }
  ASSERT_TRUE(busy.Send(burst));
  ASSERT_TRUE(WaitFor(sent.size()));
  EXPECT_EQ(From("127.0.0.3"), sent);
  EXPECT_TRUE(From("127.0.0.2").empty());
  ASSERT_TRUE(stalled.Send(" more!"));
  ASSERT_TRUE(WaitFor(sent.size() + 1));
  EXPECT_EQ(received_.back(), (Received{"127.0.0.2", "the first half more!"}));
}

TEST_F(TcpListenerTest, AFullQueueStopsReadingAndLosesNothing) {
  listener_.queue_bytes = 1000;
  Listen(200);
  constexpr int kRounds = 3;
  std::vector<std::string> sent[2];
  std::atomic<int> first_rounds_delivered{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < 1000; ++i) {
      sent[s].push_back("s" + std::to_string(s) + " message " + std::to_string(i));
    }
    senders.emplace_back([&, s] {
      TcpClient client("127.0.0." + std::to_string(2 + s), port_);
      std::string burst;
      for (const std::string& text : sent[s]) burst += s ? text + "\n" : Counted(text);
      EXPECT_TRUE(client.Send(burst) && client.WaitDelivered());
      ++first_rounds_delivered;
      // The rest blocks in send() whenever the listener has stopped reading.
      for (int round = 1; round < kRounds; ++round) EXPECT_TRUE(client.Send(burst));
    });
  }
  // Twenty times what the queue holds has reached the listener's sockets while the main thread
  // took nothing: the listener has filled the queue and waits.
  ASSERT_TRUE(testing::WaitUntil([&] { return first_rounds_delivered == 2; }));
  EXPECT_TRUE(received_.empty());
  ASSERT_TRUE(WaitFor(2 * sent[0].size() * kRounds));
  for (std::thread& sender : senders) sender.join();
  for (int s = 0; s < 2; ++s) {
    const std::vector<std::string> got = From("127.0.0." + std::to_string(2 + s));
    ASSERT_EQ(got.size(), sent[s].size() * kRounds);
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], sent[s][i % sent[s].size()]) << s << " " << i;
    }
  }
}

TEST_F(TcpListenerTest, TheConnectionAfterTheLimitIsRefusedWithAnErrorLine) {
  Listen();
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (size_t i = 0; i < kMaxTcpConnections; ++i) {
    clients.push_back(std::make_unique<TcpClient>("127.0.0.2", port_));
  }
  ASSERT_TRUE(WaitForConnections(kMaxTcpConnections));
  TcpClient refused("127.0.0.9", port_);  // the system's backlog takes it; the listener refuses it
  EXPECT_TRUE(refused.WaitClosedByPeer());
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_[0], "TCPRead: connection from 127.0.0.9 refused: 1024 connections are open");
  // Every connection kept works; one that ends makes room for the next.
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->Send("from " + std::to_string(i) + "\n"));
  }
  ASSERT_TRUE(WaitFor(kMaxTcpConnections));
  clients.pop_back();
  ASSERT_TRUE(WaitForConnections(kMaxTcpConnections - 1));
  TcpClient next("127.0.0.3", port_);
  ASSERT_TRUE(next.Send("next\n"));
  ASSERT_TRUE(WaitFor(kMaxTcpConnections + 1));
  EXPECT_EQ(received_.back(), (Received{"127.0.0.3", "next"}));
}

TEST_F(TcpListenerTest, StoppingHandsOverWhatEveryConnectionHadReceived) {
  Listen();
  std::vector<std::unique_ptr<TcpClient>> clients;
  std::vector<Received> expected;
  for (int c = 0; c < 3; ++c) {
    const std::string peer = "127.0.0." + std::to_string(2 + c);
    clients.push_back(std::make_unique<TcpClient>(peer, port_));
    std::string burst;
    for (int i = 0; i < 300; ++i) {
      expected.push_back({peer, "m" + std::to_string(i)});
      burst += Counted(expected.back().data);
    }
    burst += "half a frame";
    expected.push_back({peer, "half a frame"});
    ASSERT_TRUE(clients.back()->Send(burst));
  }
  for (auto& client : clients) ASSERT_TRUE(client->WaitDelivered());
  // No pumping: the messages wait in the sockets, in the queue or in a pending hand-over.
  listener_.SetActive(false);
  EXPECT_FALSE(listener_.Active());
  for (int c = 0; c < 3; ++c) {
    const std::string peer = "127.0.0." + std::to_string(2 + c);
    std::vector<std::string> want;
    for (const Received& r : expected) {
      if (r.peer == peer) want.push_back(r.data);
    }
    EXPECT_EQ(From(peer), want) << peer;
    EXPECT_TRUE(clients[static_cast<size_t>(c)]->WaitClosedByPeer());
  }
}

// A steady light stream is held back for a few rounds at a time. That must neither keep its
// last messages from the main thread when the stream pauses, nor lose what a held round has when
// the listener stops.
TEST_F(TcpListenerTest, HeldRoundsGoOnWhenTheStreamPausesAndAtTheStop) {
  listener_.gather_rounds = 3;
  Listen();
  TcpClient client("127.0.0.2", port_);
  std::vector<std::string> sent;
  for (int i = 0; i < 8; ++i) {
    sent.push_back("steady " + std::to_string(i));
    ASSERT_TRUE(client.Send(sent.back() + "\n"));
    // The main thread keeps taking hand-overs meanwhile, so a held round is not taken by chance.
    PumpUntil(loop_, [] { return false; }, std::chrono::milliseconds(15));
  }
  ASSERT_TRUE(WaitFor(sent.size()));
  for (int i = 0; i < 5; ++i) {
    sent.push_back("then " + std::to_string(i));
    ASSERT_TRUE(client.Send(sent.back() + "\n"));
  }
  ASSERT_TRUE(client.WaitDelivered());
  listener_.SetActive(false);  // no pumping: they wait in the socket or in a held round
  EXPECT_EQ(From("127.0.0.2"), sent);
}

// A flat-out sender whose window is smaller than a read of the listener: every read finds it
// held back by a full window, so the listener must read on rather than wait for more to gather,
// or the sender is held to one window per gathering wait.
TEST_F(TcpListenerTest, ASenderHeldBackByItsWindowIsReadWithoutWaiting) {
  Script();
  listener_.gather_rounds = 3;
  Listen();
  scripted_->read_cap = 60000;  // under a read of the listener, over the mark of a busy read
  TcpClient client("127.0.0.2", port_);
  std::string burst;
  for (int i = 0; i < 40000; ++i) burst += "flat out " + std::to_string(i) + "\n";
  std::thread sender([&] { EXPECT_TRUE(client.Send(burst)); });
  const bool arrived = WaitFor(40000);
  sender.join();
  ASSERT_TRUE(arrived);
  EXPECT_GT(scripted_->capped_reads.load(), 0);
  EXPECT_EQ(scripted_->sleeps_after_capped_read.load(), 0);
  EXPECT_EQ(From("127.0.0.2").back(), "flat out 39999");
}

TEST_F(TcpListenerTest, StoppingDuringABurstLosesNothingThatArrived) {
  Listen();
  std::atomic<bool> stop_sending{false};
  std::atomic<int> sent{0};
  std::atomic<bool> delivered_first{false};
  std::thread sender([&] {
    TcpClient client("127.0.0.2", port_);
    std::string first;
    for (int i = 0; i < 1000; ++i) first += "message " + std::to_string(i) + "\n";
    if (!client.Send(first) || !client.WaitDelivered()) return;
    sent = 1000;
    delivered_first = true;
    for (int i = 1000; !stop_sending; ++i) {
      if (!client.Send("message " + std::to_string(i) + "\n")) break;
      sent = i + 1;
    }
  });
  ASSERT_TRUE(PumpUntil(loop_, [&] { return delivered_first.load(); }));
  listener_.SetActive(false);
  stop_sending = true;
  sender.join();
  // All of the first 1000, then an unbroken run of the rest; the last one may be cut short.
  ASSERT_GE(received_.size(), 1000u);
  for (size_t i = 0; i < received_.size(); ++i) {
    const std::string want = "message " + std::to_string(i);
    if (i + 1 == received_.size() && i >= 1000) {
      EXPECT_EQ(want.rfind(received_[i].data, 0), 0u) << received_[i].data;
    } else {
      ASSERT_EQ(received_[i].data, want);
    }
  }
  EXPECT_LE(received_.size(), static_cast<size_t>(sent) + 1);
}

TEST_F(TcpListenerTest, WholeMessagesGoOnWhenALaterConnectionOfTheRoundHoldsHalfAFrame) {
  Script();
  Listen();
  TcpClient whole("127.0.0.2", port_);
  TcpClient half("127.0.0.3", port_);
  ASSERT_TRUE(WaitForConnections(2));
  scripted_->pair_next_round = true;
  ASSERT_TRUE(whole.Send("whole\n"));
  ASSERT_TRUE(whole.WaitDelivered());
  ASSERT_TRUE(half.Send("half a li"));
  // Nothing else arrives to make the listener post later: the round's post is the only one.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return received_.size() == 1; }, std::chrono::seconds(3)));
  EXPECT_EQ(received_[0], (Received{"127.0.0.2", "whole"}));
  EXPECT_FALSE(scripted_->pair_next_round);  // the round did hold both
}

TEST_F(TcpListenerTest, TheStopReadsOnlyWhatWasWaitingWhenItBegan) {
  Script();
  Listen();
  scripted_->endless_after_stop = true;
  TcpClient client("127.0.0.2", port_);
  std::vector<std::string> sent;
  std::string burst;
  for (int i = 0; i < 100; ++i) {
    sent.push_back("m" + std::to_string(i));
    burst += sent.back() + "\n";
  }
  ASSERT_TRUE(client.Send(burst));
  ASSERT_TRUE(client.WaitDelivered());
  // A sender that keeps writing does not stretch the stop: what came after it began is left.
  listener_.SetActive(false);
  EXPECT_EQ(From("127.0.0.2"), sent);
}

TEST_F(TcpListenerTest, AConnectionInAReusedSlotKeepsTheSkippedCount) {
  listener_.MaxConnections = 1;
  Listen(16);
  {
    TcpClient first("127.0.0.2", port_);
    ASSERT_TRUE(first.Send(std::string(17, 'x') + "\nkept\n"));
    ASSERT_TRUE(WaitFor(1));
  }
  ASSERT_TRUE(WaitForConnections(0));
  EXPECT_EQ(listener_.Skipped(), 1u);
  TcpClient second("127.0.0.3", port_);  // in the first one's slot
  ASSERT_TRUE(second.Send("next\n"));
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(listener_.Skipped(), 1u);
  ASSERT_TRUE(second.Send(std::string(20, 'y') + "\n" + Counted("after")));
  ASSERT_TRUE(WaitFor(3));
  EXPECT_EQ(listener_.Skipped(), 2u);
}

TEST_F(TcpListenerTest, OneSenderTakesNoMoreThanItsShareOfTheSlots) {
  listener_.MaxPerSender = 2;
  Listen();
  auto first = std::make_unique<TcpClient>("127.0.0.2", port_);
  TcpClient second("127.0.0.2", port_);
  ASSERT_TRUE(WaitForConnections(2));
  TcpClient third("127.0.0.2", port_);
  EXPECT_TRUE(third.WaitClosedByPeer());
  TcpClient other("127.0.0.3", port_);
  ASSERT_TRUE(WaitForConnections(3));
  // A connection that ends gives its sender the slot back.
  first.reset();
  ASSERT_TRUE(WaitForConnections(2));
  TcpClient again("127.0.0.2", port_);
  ASSERT_TRUE(again.Send("again\n"));
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(received_[0], (Received{"127.0.0.2", "again"}));
  EXPECT_EQ(errors_, std::vector<std::string>{
                         "TCPRead: connection from 127.0.0.2 refused: 2 connections from this "
                         "sender are open"});
}

TEST_F(TcpListenerTest, ASenderNotAllowedIsClosedAtAcceptAndCounted) {
  listener_.allowed_senders = AllowedSenders({*ParseCidr("127.0.0.2/32")});
  Listen();
  TcpClient refused("127.0.0.3", port_);
  EXPECT_TRUE(refused.WaitClosedByPeer());
  TcpClient kept("127.0.0.2", port_);
  ASSERT_TRUE(kept.Send("kept\n"));
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(listener_.Connections(), 1u);
  EXPECT_EQ(listener_.Refused(), 1u);
  ASSERT_TRUE(PumpUntil(loop_, [&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_, std::vector<std::string>{
                         "TCPRead: 1 connections refused: sender not allowed (last 127.0.0.3)"});
}

TEST_F(TcpListenerTest, ADualStackListenerKnowsEachSenderByItsOwnFamilysText) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  listener_.ipv6 = true;
  listener_.MaxPerSender = 1;
  Listen();
  TcpClient six("::1", port_);
  TcpClient four("127.0.0.2", port_);
  ASSERT_TRUE(six.Send("from six\n"));
  ASSERT_TRUE(four.Send("from four\n"));
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(From("--1"), std::vector<std::string>{"from six"});
  EXPECT_EQ(From("127.0.0.2"), std::vector<std::string>{"from four"});
  // The per-sender count and the error lines know an IPv6 sender by the same text.
  TcpClient second_six("::1", port_);
  EXPECT_TRUE(second_six.WaitClosedByPeer());
  ASSERT_TRUE(six.Send("12345678901 bad"));
  EXPECT_TRUE(six.WaitClosedByPeer());
  ASSERT_TRUE(PumpUntil(loop_, [&] { return errors_.size() == 2; }));
  EXPECT_EQ(errors_[0],
            "TCPRead: connection from --1 refused: 1 connections from this sender are open");
  EXPECT_EQ(errors_[1].rfind("TCPRead: --1:", 0), 0u) << errors_[1];
  EXPECT_NE(errors_[1].find(": a frame's length is not a number"), std::string::npos);
}

TEST_F(TcpListenerTest, AnIPv4ListenerTakesNoConnectionOnTheIPv6Loopback) {
  if (!testing::IPv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  Listen();
  EXPECT_THROW(TcpClient("::1", port_), std::runtime_error);
}

TEST_F(TcpListenerTest, ActivationFailuresLeaveItInactive) {
  const int held = FreeTcpPort();
  testing::TcpPortHolder holder(held);
  ASSERT_TRUE(holder.holding());
  const int held_reusable = FreeTcpPort();
  testing::TcpPortHolder reusable_holder(held_reusable, /*reuse=*/true);
  ASSERT_TRUE(reusable_holder.holding());
  const std::string bind_error = "Could not bind socket. Address and port are already in use.";
  struct Case {
    int port;
    int buffer;
    std::string message;
  };
  const Case cases[] = {
      {held, 8192, bind_error},
      {held_reusable, 8192, bind_error},
      {65536, 8192, bind_error},
      {FreeTcpPort(), -1, "Range check error"},
      {FreeTcpPort(), 0, "Buffer size 0 cannot receive any message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    TcpListener listener(loop_);
    listener.DefaultPort = c.port;
    listener.BufferSize = c.buffer;
    EXPECT_EQ(testing::ErrorOf([&] { listener.SetActive(true); }), c.message);
    EXPECT_FALSE(listener.Active());
  }
}

TEST(RefusalLinesTest, OneLineASecondAndTheNextCountsTheRestSince) {
  RefusalLines lines;
  const RefusalLines::Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const std::string prefix = "connection from 10.0.0.1 refused: full";
  EXPECT_EQ(lines.Refused("10.0.0.1", "full", at(0)), prefix);
  EXPECT_EQ(lines.Refused("10.0.0.1", "full", at(500)), std::nullopt);
  EXPECT_EQ(lines.Refused("10.0.0.1", "full", at(999)), std::nullopt);
  EXPECT_EQ(lines.Refused("10.0.0.1", "full", at(1000)),
            prefix + " (2 more refused since the last such line)");
  EXPECT_EQ(lines.Refused("10.0.0.1", "full", at(1999)), std::nullopt);
  EXPECT_EQ(lines.Refused("10.0.0.1", "full", at(5000)),
            prefix + " (1 more refused since the last such line)");
  EXPECT_EQ(lines.Refused("10.0.0.1", "full", at(6000)), prefix);
}

}  // namespace
}  // namespace taldrum
