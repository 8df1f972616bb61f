#include "core/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "testing/test_util.h"

namespace taldrum {
namespace {

using testing::PumpUntil;

// 2001:db8::7, carried whole.
constexpr IpAddress kIPv6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};

struct Handed {
  std::string payload;
  IpAddress address;
  uint16_t port;
  bool operator==(const Handed&) const = default;
};

class HandOverQueueTest : public ::testing::Test {
 protected:
  HandOverQueueTest() {
    queue_.OnHandOver = [this](std::span<const ReceivedMessage> messages) {
      ++hand_overs_;
      for (const ReceivedMessage& m : messages) {
        handed_.push_back({std::string(m.payload), m.address, m.port});
      }
    };
  }

  EventLoop loop_;
  HandOverQueue queue_{loop_};
  std::vector<Handed> handed_;
  int hand_overs_ = 0;
};

TEST_F(HandOverQueueTest, HandsOverWhatWasAddedOrReceivedInPlaceInArrivalOrder) {
  queue_.Reserve(64, 8);
  {
    HandOverQueue::Filler filler = queue_.Fill();
    filler.Add("copied", MappedIPv4(0x0A000001), 514);
    char* room = filler.Room(16);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, "in place\0!", 10);
    filler.Commit(10, MappedIPv4(0x0A000002), 1000);
    filler.Add("", kIPv6, 1);
  }
  queue_.HandOver();
  EXPECT_EQ(hand_overs_, 1);
  EXPECT_EQ(handed_,
            (std::vector<Handed>{{"copied", MappedIPv4(0x0A000001), 514},
                                 {std::string("in place\0!", 10), MappedIPv4(0x0A000002), 1000},
                                 {"", kIPv6, 1}}));
  // Nothing waits any more: an empty hand-over does not call the event.
  queue_.HandOver();
  EXPECT_EQ(hand_overs_, 1);
}

TEST_F(HandOverQueueTest, AFullQueueMakesTheFillerWaitForTheNextHandOver) {
  queue_.Reserve(10, 3);
  std::atomic<bool> added{false};
  std::thread listener([&] {
    HandOverQueue::Filler filler = queue_.Fill();
    filler.Add("12345", MappedIPv4(1), 1);
    filler.Add("abcde", MappedIPv4(2), 2);
    filler.Add("x", MappedIPv4(3),
               3);  // no byte left: waits until the main thread has taken the others
    for (int i = 0; i < 3; ++i) filler.Add("", MappedIPv4(4), 4);  // three messages at most
    added = true;
  });
  // The filler asked for the hand-overs it waited for: nothing else posts one here.
  ASSERT_TRUE(PumpUntil(loop_, [&] { return added.load(); }));
  listener.join();
  queue_.HandOver();
  EXPECT_EQ(queue_.Dropped(), 0u);
  EXPECT_EQ(hand_overs_, 3);
  EXPECT_EQ(handed_, (std::vector<Handed>{{"12345", MappedIPv4(1), 1},
                                          {"abcde", MappedIPv4(2), 2},
                                          {"x", MappedIPv4(3), 3},
                                          {"", MappedIPv4(4), 4},
                                          {"", MappedIPv4(4), 4},
                                          {"", MappedIPv4(4), 4}}));
}

TEST_F(HandOverQueueTest, WhatNoHandOverCanMakeRoomForIsDroppedAndCounted) {
  queue_.Reserve(10, 3);
  // Longer than a half: no wait could help.
  queue_.Fill().Add("01234567890", MappedIPv4(1), 1);
  EXPECT_EQ(queue_.Fill().Room(11), nullptr);
  EXPECT_EQ(queue_.Dropped(), 1u);
  // Once interrupted, a full queue no longer waits: the main thread here never hands over.
  queue_.Fill().Add("0123456789", MappedIPv4(2), 2);
  std::thread listener([&] { queue_.Fill().Add("late", MappedIPv4(3), 3); });
  queue_.Interrupt();
  listener.join();
  EXPECT_EQ(queue_.Dropped(), 2u);
  queue_.HandOver();
  EXPECT_EQ(handed_, (std::vector<Handed>{{"0123456789", MappedIPv4(2), 2}}));
  // Reserving again makes a queue that waits.
  queue_.Reserve(10, 3);
  queue_.Fill().Add("0123456789", MappedIPv4(4), 4);
  std::thread waiting([&] { queue_.Fill().Add("waits", MappedIPv4(5), 5); });
  ASSERT_TRUE(PumpUntil(loop_, [&] { return handed_.size() == 2; }));
  waiting.join();
  queue_.HandOver();
  EXPECT_EQ(queue_.Dropped(), 2u);
  EXPECT_EQ(handed_.back(), (Handed{"waits", MappedIPv4(5), 5}));
}

TEST_F(HandOverQueueTest, AnExceptionOfTheEventLosesOnlyItsHandOver) {
  queue_.Reserve(64, 8);
  queue_.OnHandOver = [this](std::span<const ReceivedMessage> messages) {
    for (const ReceivedMessage& m : messages) {
      if (m.payload == "bad") throw Error("event failed");
      handed_.push_back({std::string(m.payload), m.address, m.port});
    }
  };
  queue_.Fill().Add("bad", MappedIPv4(1), 1);
  EXPECT_NO_THROW(queue_.HandOver());
  queue_.Fill().Add("good", MappedIPv4(1), 1);
  queue_.HandOver();
  EXPECT_EQ(handed_, (std::vector<Handed>{{"good", MappedIPv4(1), 1}}));
}

TEST_F(HandOverQueueTest, AThreadFillsWhileTheMainThreadTakesEverythingInOrder) {
  queue_.Reserve(1 << 16, 1 << 10);
  constexpr int kMessages = 20000;
  std::atomic<bool> stopped{false};
  std::thread listener([&] {
    for (int i = 0; i < kMessages; ++i) {
      queue_.Fill().Add(std::to_string(i), MappedIPv4(1), 1);
      if (i % 50 == 0) queue_.Post();
    }
    stopped = true;
    loop_.Wake();
  });
  queue_.Finish([&] { return stopped.load(); });
  listener.join();
  EXPECT_EQ(queue_.Dropped(), 0u);
  ASSERT_EQ(handed_.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(handed_[i].payload, std::to_string(i)) << i;
}

TEST_F(HandOverQueueTest, FinishLeavesNothingOfTheQueueOnTheMainThread) {
  auto queue = std::make_unique<HandOverQueue>(loop_);
  queue->OnHandOver = [this](std::span<const ReceivedMessage> messages) {
    for (const ReceivedMessage& m : messages) handed_.push_back({std::string(m.payload), {}, 0});
  };
  queue->Reserve(64, 8);
  // The listener's last post lands just before the stop looks and finds its thread ended.
  bool posted = false;
  queue->Finish([&] {
    if (!posted) {
      queue->Fill().Add("last", MappedIPv4(1), 1);
      queue->Post();
      posted = true;
    }
    return true;
  });
  EXPECT_FALSE(queue->Pending());
  EXPECT_EQ(handed_, (std::vector<Handed>{{"last", {}, 0}}));
  // The listener, and its queue with it, may go now: the loop must not run into it later.
  queue.reset();
  loop_.RunWaiting();
}

}  // namespace
}  // namespace taldrum
