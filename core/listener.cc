/*
 * Runs a transport's thread from activation to stop and carries its error lines to the main
 * thread. SetActive() opens the transport before starting the thread; Stop() drains the queue,
 * joins, then reports what is still unsaid. Refused senders pass through a tally, which limits how
 * often they reach the error channel.
 */
#include "core/listener.h"

#include <utility>

#include "core/error.h"

namespace taldrum {

bool LineRate::Due(Clock::time_point now) {
  if (last_line_ && now - *last_line_ < std::chrono::seconds(1)) {
    ++unsaid_;
    return false;
  }
  // Moves only when a line is due, so a steady stream of trouble still gets a line each second.
  last_line_ = now;
  return true;
}

std::optional<std::string> RefusalTally::Refused(std::string_view sender,
                                                 LineRate::Clock::time_point now) {
  // Counted before the rate is asked: after a line, two refusals within the second stay silent,
  // and one a second later reports 3.
  ++unsaid_;
  last_.assign(sender);
  if (!rate_.Due(now)) return std::nullopt;
  rate_.TakeUnsaid();  // unsaid_ counts them
  return Line();
}

std::optional<std::string> RefusalTally::Rest() {
  if (unsaid_ == 0) return std::nullopt;
  return Line();
}

std::string RefusalTally::Line() {
  std::string line = std::to_string(unsaid_) + " " + what_ + " refused: " + reason_ + " (last " +
                     last_ + ")";
  unsaid_ = 0;
  return line;
}

ErrorChannel::ErrorChannel(MainThreadQueue& main_thread, std::string prefix)
    : main_thread_(main_thread), prefix_(std::move(prefix)) {}

void ErrorChannel::Add(std::string_view text) {
  std::string line = prefix_;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The '\n' that follows supplies the blank, so "a\r\nb" becomes "a b".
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
    // Taken out under the lock, so OnError runs without it and may call Add() itself.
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

Listener::Listener(MainThreadQueue& main_thread, std::string error_prefix, std::string unit)
    : main_thread_(main_thread),
      queue_(main_thread),
      errors_(main_thread, std::move(error_prefix)),
      not_allowed_(std::move(unit), "sender not allowed") {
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
    // Set before the wake, which makes Finish() look at it again.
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
  // The tally is used without a lock, so it is read only after the join.
  if (std::optional<std::string> line = not_allowed_.Rest()) errors_.Add(*line);
  errors_.PassOn();
  active_ = false;
}

bool Listener::RefuseSender(const IpAddress& address) {
  if (allowed_senders.Allows(address)) return false;
  ++refused_;
  if (std::optional<std::string> line =
          not_allowed_.Refused(FormatSender(address), LineRate::Clock::now())) {
    errors_.Add(*line);
  }
  return true;
}

}  // namespace taldrum
