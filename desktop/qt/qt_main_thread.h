// The main-thread hand-over on Qt's event loop.
#ifndef TALDRUM_DESKTOP_QT_QT_MAIN_THREAD_H_
#define TALDRUM_DESKTOP_QT_QT_MAIN_THREAD_H_

#include <QObject>
#include <atomic>
#include <memory>

#include "core/main_thread.h"

namespace taldrum {

/// Runs hand-overs from Qt's event loop: a hand-over posts one queued call, and calls that are
/// already on their way are not posted again, so a flood costs one event per loop turn. Create and
/// destroy it on the main thread, after the QApplication and before anything that hands over.
class QtMainThreadQueue : public MainThreadQueue {
 public:
  QtMainThreadQueue();
  ~QtMainThreadQueue() override;

 protected:
  void Notify() override;

 private:
  // Owns the queued calls: destroying it drops those not yet run.
  std::unique_ptr<QObject> context_;
  std::atomic<bool> posted_{false};  // a call to RunWaiting() is queued and has not started
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_QT_QT_MAIN_THREAD_H_
