#include "core/listener.h"

#include <utility>

#include "core/error.h"

namespace taldrum {

bool LineRate::Due(Clock::time_point now) {
  if (last_line_ && now - *last_line_ < std::chrono::seconds(1)) {
    ++unsaid_;
    return false;
  }
  last_line_ = now;
  return true;
}

ErrorChannel::ErrorChannel(MainThreadQueue& main_thread, std::string prefix)
    : main_thread_(main_thread), prefix_(std::move(prefix)) {}

void ErrorChannel::Add(std::string_view text) {
  std::string line = prefix_;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += c == '\r' || c == '\n' ? ' ' : c;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  main_thread_.Post(work_);
}

void ErrorChannel::PassOn() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.swap(lines_);
  }
  for (const std::string& line : lines) {
    try {
      if (OnError) OnError(line);
    } catch (...) {
      // Like a failed error-log line of the intake: nothing is left to report it to.
    }
  }
}

Listener::Listener(MainThreadQueue& main_thread, std::string error_prefix)
    : main_thread_(main_thread),
      queue_(main_thread),
      errors_(main_thread, std::move(error_prefix)) {
  errors_.OnError = [this](const std::string& line) {
    if (OnError) OnError(line);
  };
}

void Listener::SetActive(bool active) {
  if (active == active_) return;
  if (!active) {
    Stop();
    return;
  }
  if (BufferSize < 0) throw Error("Range check error");
  Open();
  finished_ = false;
  thread_ = std::thread([this] {
    Run();
    finished_ = true;
    main_thread_.Wake();
  });
  active_ = true;
}

void Listener::Stop() {
  if (!active_) return;
  BeginStop();
  // Hand-overs and error lines go on while the thread ends; then whatever it queued last is
  // handed over, and its last lines are passed on.
  queue_.Finish([this] { return finished_.load() && !errors_.Pending(); });
  thread_.join();
  Stopped();
  errors_.PassOn();
  active_ = false;
}

}  // namespace taldrum
