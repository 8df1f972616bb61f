// The hand-over from worker threads to the main thread: a worker queues work to be run on the
// main thread, so everything the receiver does to its state happens on one thread, in the order
// the work was handed over.
#ifndef TALDRUM_CORE_MAIN_THREAD_H_
#define TALDRUM_CORE_MAIN_THREAD_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace taldrum {

/// Work that a thread hands to the main thread; see MainThreadQueue::Post(). Owned by the poster,
/// which keeps it alive while it is queued or running.
struct PostedWork {
  explicit PostedWork(std::function<void()> run) : run(std::move(run)) {}
  std::function<void()> run;

 private:
  friend class MainThreadQueue;
  bool queued = false;  // guarded by the queue's mutex
};

/// Work waiting for the main thread. The event loop that owns the main thread derives from it and
/// says, in Notify(), how to make that loop call RunWaiting() soon.
class MainThreadQueue {
 public:
  MainThreadQueue() = default;
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;
  virtual ~MainThreadQueue() = default;

  /// Any thread: queues `work` to run on the main thread, in order with the other hand-overs, and
  /// returns at once. Posting work that is still queued does nothing, so one run may stand for
  /// several posts; a post made while the work runs queues it again. An exception it throws is
  /// discarded.
  void Post(PostedWork& work);

  /// Any thread: true while `work` is queued and has not begun to run.
  bool IsQueued(const PostedWork& work);

  /// Main thread: runs the work waiting now, oldest first.
  void RunWaiting();

  /// Main thread: runs work as it arrives until `done()` holds. `done` is checked after every
  /// piece of work and after every Wake(); it is called with no lock held.
  void RunUntil(const std::function<bool()>& done);

  /// Any thread: makes RunUntil() check its condition again.
  void Wake();

 protected:
  /// Any thread, no lock held: asks the owning event loop to call RunWaiting() soon. Called once
  /// per hand-over; a loop that runs RunUntil() needs nothing here.
  virtual void Notify() {}

 private:
  std::mutex mutex_;
  std::condition_variable changed_;  // a hand-over arrived or Wake() was called
  std::deque<PostedWork*> waiting_;  // guarded by mutex_; each is queued and owned by its poster
  unsigned wakes_ = 0;               // guarded by mutex_
};

/// The portable event loop of a process without windows (the service host): the main thread sits
/// in Run() and carries out hand-overs until Quit().
class EventLoop : public MainThreadQueue {
 public:
  /// Main thread: carries out hand-overs until Quit() is called.
  void Run();
  /// Any thread (not a signal handler): makes Run() return.
  void Quit();

 private:
  std::atomic<bool> quit_{false};
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_MAIN_THREAD_H_
