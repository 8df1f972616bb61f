#include "desktop/qt/qt_main_thread.h"

#include <QMetaObject>

namespace taldrum {

QtMainThreadQueue::QtMainThreadQueue() : context_(std::make_unique<QObject>()) {}

QtMainThreadQueue::~QtMainThreadQueue() = default;

void QtMainThreadQueue::Notify() {
  if (posted_.exchange(true)) return;
  QMetaObject::invokeMethod(
      context_.get(),
      [this] {
        // Cleared before running: a hand-over that arrives from here on posts a new call, and one
        // that arrived before is taken by this RunWaiting().
        posted_ = false;
        RunWaiting();
      },
      Qt::QueuedConnection);
}

}  // namespace taldrum
