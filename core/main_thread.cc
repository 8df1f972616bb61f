#include "core/main_thread.h"

namespace taldrum {

void MainThreadQueue::Synchronize(const std::function<void()>& work) {
  Pending pending{&work, nullptr};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back({&pending, nullptr});
  }
  changed_.notify_all();
  Notify();
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return pending.done; });
  if (pending.error) std::rethrow_exception(pending.error);
}

void MainThreadQueue::Post(PostedWork& work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (work.queued) return;
    work.queued = true;
    waiting_.push_back({nullptr, &work});
  }
  changed_.notify_all();
  Notify();
}

bool MainThreadQueue::IsQueued(const PostedWork& work) {
  std::lock_guard<std::mutex> lock(mutex_);
  return work.queued;
}

void MainThreadQueue::RunWaiting() {
  for (;;) {
    Entry entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.empty()) return;
      entry = waiting_.front();
      waiting_.pop_front();
      // Cleared before it runs, so that a post made while it runs is not lost.
      if (entry.posted) entry.posted->queued = false;
    }
    if (entry.posted) {
      try {
        entry.posted->run();
      } catch (...) {
      }
      continue;
    }
    Pending* pending = entry.pending;
    try {
      (*pending->work)();
    } catch (...) {
      pending->error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending->done = true;
    }
    changed_.notify_all();
  }
}

void MainThreadQueue::RunUntil(const std::function<bool()>& done) {
  for (;;) {
    unsigned wakes_seen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wakes_seen = wakes_;
    }
    RunWaiting();
    if (done()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !waiting_.empty() || wakes_ != wakes_seen; });
  }
}

void MainThreadQueue::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakes_;
  }
  changed_.notify_all();
}

void EventLoop::Run() {
  RunUntil([this] { return quit_.load(); });
}

void EventLoop::Quit() {
  quit_ = true;
  Wake();
}

}  // namespace taldrum
