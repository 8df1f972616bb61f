#include "core/hand_over.h"

#include <cstring>
#include <utility>

namespace taldrum {

HandOverQueue::HandOverQueue(MainThreadQueue& main_thread)
    : main_thread_(main_thread), hand_over_([this] { HandOver(); }) {}

void HandOverQueue::Reserve(size_t bytes, size_t messages) {
  for (Half* half : {&filling_, &draining_}) {
    // Not value-initialised: untouched pages cost no memory until the queue reaches them.
    half->bytes = std::make_unique_for_overwrite<char[]>(bytes);
    half->capacity = bytes;
    half->used = 0;
    half->messages.clear();
    half->messages.shrink_to_fit();
    half->messages.reserve(messages);
  }
  interrupted_ = false;
}

bool HandOverQueue::WaitForRoom(std::unique_lock<std::mutex>& lock, size_t length) {
  if (Fits(filling_, length)) return true;
  // After a hand-over the filling half is empty: what does not fit then never will.
  if (length > filling_.capacity || filling_.messages.capacity() == 0) return false;
  while (!interrupted_) {
    // Posted without the lock: the main thread's loop may need locks of its own to be woken.
    lock.unlock();
    main_thread_.Post(hand_over_);
    lock.lock();
    swapped_.wait(lock, [&] { return Fits(filling_, length) || interrupted_; });
    if (Fits(filling_, length)) return true;
  }
  return false;
}

HandOverQueue::Filler::Filler(HandOverQueue& queue) : lock_(queue.mutex_), queue_(queue) {}

char* HandOverQueue::Filler::Room(size_t max_length) {
  if (!queue_.WaitForRoom(lock_, max_length)) return nullptr;
  Half& half = queue_.filling_;
  return half.bytes.get() + half.used;
}

void HandOverQueue::Filler::Commit(size_t length, const IpAddress& address, uint16_t port) {
  Half& half = queue_.filling_;
  half.messages.push_back({std::string_view(half.bytes.get() + half.used, length), address, port});
  half.used += length;
}

void HandOverQueue::Filler::Add(std::string_view payload, const IpAddress& address, uint16_t port) {
  char* room = Room(payload.size());
  if (room == nullptr) {
    ++queue_.dropped_;
    return;
  }
  if (!payload.empty()) std::memcpy(room, payload.data(), payload.size());
  Commit(payload.size(), address, port);
}

void HandOverQueue::HandOver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(filling_, draining_);
  }
  swapped_.notify_all();
  if (!draining_.messages.empty()) {
    try {
      if (OnHandOver) OnHandOver(draining_.messages);
    } catch (...) {
      // Like a failed receive: these messages are gone, the next hand-over is handled normally.
    }
  }
  draining_.used = 0;
  draining_.messages.clear();
}

void HandOverQueue::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
  }
  swapped_.notify_all();
}

void HandOverQueue::Finish(const std::function<bool()>& stopped) {
  main_thread_.RunUntil([&] { return stopped() && !main_thread_.IsQueued(hand_over_); });
  HandOver();
}

}  // namespace taldrum
