// The road from a listener's thread to the main thread: what the listener receives waits in a
// bounded queue, and the main thread takes all that waits in one hand-over, in arrival order.
#ifndef TALDRUM_CORE_HAND_OVER_H_
#define TALDRUM_CORE_HAND_OVER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.h"
#include "core/main_thread.h"

namespace taldrum {

/// One message as a listener received it (a datagram's payload, or a message framed out of a
/// stream) and its sender.
struct ReceivedMessage {
  std::string_view payload;  // points into the HandOverQueue that holds it
  IpAddress address{};       // an IPv4 sender in its IPv4-mapped form
  uint16_t port = 0;
};

/// Messages that a listener's thread received and the main thread has not taken yet. Their
/// payloads lie end to end in storage reserved once, in two halves: the listener's thread fills
/// one while the main thread works through the other, and each hand-over swaps them, so a message
/// is copied into the queue at most once and never again on its way to the main thread.
///
/// When the main thread falls behind and the filling half is full, a Filler waits for the next
/// hand-over rather than drop: the listener stops taking messages, and they wait where they are
/// (in the socket's buffer, in the connection) until the main thread has caught up. Only a message
/// that no hand-over can make room for, or one that finds the queue full after Interrupt(), is
/// dropped and counted.
///
/// A listener owns one queue: its thread takes a Filler while it moves in what already waits
/// (received straight into Room(), or copied with Add()), then calls Post(); stopping it, the
/// main thread calls Finish(), whose hand-overs also end the waits for room. Every kind of
/// listener hands over the same way, to an Event of its own on the main thread.
class HandOverQueue {
 public:
  /// The main thread's work for one hand-over: the messages in arrival order, valid during the
  /// call only. It must not run the main thread's hand-overs itself (no event loop of its own).
  using Event = std::function<void(std::span<const ReceivedMessage> messages)>;

  /// `main_thread` must outlive the queue.
  explicit HandOverQueue(MainThreadQueue& main_thread);
  HandOverQueue(const HandOverQueue&) = delete;
  HandOverQueue& operator=(const HandOverQueue&) = delete;

  /// Runs on the main thread for every hand-over. An exception it lets out is discarded, with the
  /// rest of that hand-over. Set on the main thread before a listener's thread fills the queue.
  Event OnHandOver;

  /// Main thread, while no thread fills the queue: room for `bytes` of payload and `messages`
  /// messages in each half; what was queued is gone. Pages are touched only as the queue fills.
  void Reserve(size_t bytes, size_t messages);

  /// Adds messages to the queue; holds the queue's lock for as long as it lives (except while it
  /// waits for room), so a listener keeps one only while it takes what already waits, and never
  /// while it waits for more to arrive.
  class Filler {
   public:
    /// Room for a message of up to `max_length` bytes at the end of the queue, for receiving
    /// straight into it. When less room is left, asks the main thread for a hand-over and waits
    /// until it has made room. nullptr when no hand-over can (`max_length` exceeds a half), or when
    /// the queue is full after Interrupt().
    char* Room(size_t max_length);
    /// Queues the `length` bytes written at the last Room().
    void Commit(size_t length, const IpAddress& address, uint16_t port);
    /// Copies a message in, waiting for room as Room() does; drops and counts it where Room()
    /// gives nullptr.
    void Add(std::string_view payload, const IpAddress& address, uint16_t port);

   private:
    friend class HandOverQueue;
    explicit Filler(HandOverQueue& queue);

    std::unique_lock<std::mutex> lock_;
    HandOverQueue& queue_;
  };
  /// Listener's thread.
  Filler Fill() { return Filler(*this); }

  /// Listener's thread: asks the main thread to hand over what is queued. Posts that come while
  /// one is still pending cost nothing.
  void Post() { main_thread_.Post(hand_over_); }

  /// Any thread: true while a hand-over waits on the main thread.
  bool Pending() { return main_thread_.IsQueued(hand_over_); }

  /// Main thread: hands over what is queued, if anything, and so ends a wait for room.
  void HandOver();

  /// Any thread: ends every wait for room, now and until the next Reserve(); from then on a
  /// message that finds the queue full is dropped and counted. For a filler whose main thread may
  /// no longer hand over: while Finish() runs, waits end by themselves.
  void Interrupt();

  /// Main thread, once the listener's thread has been told to stop: carries out hand-overs until
  /// `stopped()` holds (a Wake() of the main thread makes it look again) and none is pending,
  /// then hands over what was queued last. Nothing of this queue is left on the main thread.
  void Finish(const std::function<bool()>& stopped);

  /// Messages dropped because no room could be had for them, since the queue was made. Any
  /// thread.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Half {
    std::unique_ptr<char[]> bytes;
    size_t used = 0;
    size_t capacity = 0;
    std::vector<ReceivedMessage> messages;  // capacity reserved once: never grows
  };
  static bool Fits(const Half& half, size_t length) {
    return length <= half.capacity - half.used && half.messages.size() < half.messages.capacity();
  }
  /// Filler's thread, holding `lock`: true once the filling half has room for `length` bytes.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock, size_t length);

  MainThreadQueue& main_thread_;
  PostedWork hand_over_;
  std::mutex mutex_;                 // guards filling_ and interrupted_
  std::condition_variable swapped_;  // a hand-over emptied the filling half, or Interrupt()
  bool interrupted_ = false;
  Half filling_;   // the listener's thread adds here
  Half draining_;  // main thread only: the hand-over in progress
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_HAND_OVER_H_
