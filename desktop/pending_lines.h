// Lines on their way to the sender tabs. A view queues each message here and appends what was
// queued in one go: at once when the window has been quiet, else at most once per screen refresh,
// so a flood costs one append and one repaint per refresh instead of one per message.
#ifndef TALDRUM_DESKTOP_PENDING_LINES_H_
#define TALDRUM_DESKTOP_PENDING_LINES_H_

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace taldrum {

/// `Line` is the view's text type. Main thread only.
template <typename Line>
class PendingLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFlushInterval{16};  // about one screen refresh

  /// Queues `line` for tab record `index`. When no flush is scheduled yet, returns how long the
  /// view should wait before it calls Take(); nullopt when one is already on its way.
  std::optional<std::chrono::milliseconds> Add(int index, Line line,
                                               Clock::time_point now = Clock::now()) {
    pending_[index].push_back(std::move(line));
    if (scheduled_) return std::nullopt;
    scheduled_ = true;
    if (!last_flush_) return std::chrono::milliseconds(0);
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_flush_);
    return std::max(std::chrono::milliseconds(0), kFlushInterval - since);
  }

  /// The queued lines by record index, oldest first; the next Add() schedules a flush again.
  std::map<int, std::vector<Line>> Take(Clock::time_point now = Clock::now()) {
    scheduled_ = false;
    last_flush_ = now;
    std::map<int, std::vector<Line>> taken;
    taken.swap(pending_);
    return taken;
  }

  /// Forgets the lines of a closed tab.
  void Drop(int index) { pending_.erase(index); }

  bool empty() const { return pending_.empty(); }

 private:
  std::map<int, std::vector<Line>> pending_;
  bool scheduled_ = false;
  std::optional<Clock::time_point> last_flush_;  // unset until the first flush
};

}  // namespace taldrum

#endif  // TALDRUM_DESKTOP_PENDING_LINES_H_
