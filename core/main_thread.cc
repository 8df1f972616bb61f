/*
 * Carries work from any thread to the thread that drives the queue. Post() queues a pointer, then
 * signals both the condition variable and Notify(). RunWaiting() takes one item at a time and runs
 * it unlocked, so the work may itself post.
 */
#include "core/main_thread.h"

namespace taldrum {

void MainThreadQueue::Post(PostedWork& work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (work.queued) return;
    work.queued = true;
    waiting_.push_back(&work);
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
    PostedWork* work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting_.empty()) return;
      work = waiting_.front();
      waiting_.pop_front();
      // Cleared before it runs, so that a post made while it runs is not lost.
      work->queued = false;
    }
    try {
      work->run();
    } catch (...) {
    }
  }
}

void MainThreadQueue::RunUntil(const std::function<bool()>& done) {
  for (;;) {
    unsigned wakes_seen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Read before the work and done() run: a Wake() from here on changes the count, so the wait
      // below returns at once instead of missing it.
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
