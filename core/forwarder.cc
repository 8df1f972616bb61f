#include "core/forwarder.h"

#include <algorithm>
#include <deque>

#include "core/error.h"

namespace taldrum {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr milliseconds kConnectTimeout{5000};
// How long the thread sleeps when it has nothing to send, before it looks at the connection.
constexpr milliseconds kIdleLook{100};
// How often the acknowledged point is written to disk: what a crash may send twice.
constexpr milliseconds kSaveEvery{500};
// What the thread frames ahead of the socket.
constexpr size_t kSendAhead = 256 * 1024;
// A connection that lived this long was a success: the next failure pauses from the start.
constexpr std::chrono::seconds kStableConnection{5};
// At a stop, how long the thread waits for the server to acknowledge what was written.
constexpr milliseconds kStopLinger{1000};
// The server's system acknowledges what reaches its socket, not what the server has read: a
// server that stops closes its socket with what it had not yet read, and that is lost. So a
// record counts as delivered only once its acknowledgement is this old with the connection still
// up; a broken connection sends again what was acknowledged more recently.
constexpr milliseconds kReadGrace{1000};

const char* Scheme(ForwardTransport transport) {
  switch (transport) {
    case ForwardTransport::kUdp:
      return "udp";
    case ForwardTransport::kTcp:
      return "tcp";
    case ForwardTransport::kTls:
      return "tls";
  }
  return "";
}

}  // namespace

std::string ForwardTarget::Text() const {
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(Scheme(transport)) + "://" + (v6 ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

std::optional<ForwardTarget> ParseForwardTarget(std::string_view text) {
  ForwardTarget target;
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, scheme_end);
  if (scheme == "udp") {
    target.transport = ForwardTransport::kUdp;
  } else if (scheme == "tcp") {
    target.transport = ForwardTransport::kTcp;
  } else if (scheme == "tls") {
    target.transport = ForwardTransport::kTls;
  } else {
    return std::nullopt;
  }
  std::string_view rest = text.substr(scheme_end + 3);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    rest.remove_prefix(colon);
    if (host.find_first_of(":/[] ") != std::string_view::npos) return std::nullopt;
  }
  rest.remove_prefix(1);  // the colon
  if (host.empty() || rest.empty() || rest.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  target.host.assign(host);
  target.port = static_cast<uint16_t>(port);
  return target;
}

Forwarder::Forwarder(MainThreadQueue& main_thread, ForwardTarget target, ForwardTls tls,
                     std::string queue_folder, uint64_t queue_limit_bytes, LogLine log_line,
                     std::function<void(const std::string& state)> on_state)
    : main_thread_(main_thread),
      target_(std::move(target)),
      tls_(std::move(tls)),
      queue_(std::move(queue_folder), queue_limit_bytes),
      log_line_(std::move(log_line)),
      on_state_(std::move(on_state)) {
  PassOn();  // the first state, before the thread can change it
  thread_ = std::thread([this] { Run(); });
}

Forwarder::~Forwarder() {
  {
    const std::lock_guard lock(wake_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  ReportNotQueued(true);
  // The last lines are posted, perhaps still waiting on the main thread: they run before the
  // work they belong to goes.
  if (main_thread_.IsQueued(pass_on_)) {
    main_thread_.RunUntil([this] { return !main_thread_.IsQueued(pass_on_); });
  }
  PassOn();
}

void Forwarder::Add(std::span<const Message> messages) {
  if (messages.empty()) return;
  const size_t left_out = queue_.Append(messages);
  if (left_out < messages.size()) {
    {
      const std::lock_guard lock(wake_mutex_);
      queued_ = true;
    }
    wake_.notify_one();
  }
  not_queued_ += left_out;
  not_queued_unsaid_ += left_out;
  ReportNotQueued(false);
}

void Forwarder::ReportNotQueued(bool all) {
  if (not_queued_unsaid_ == 0) return;
  if (!all && !not_queued_rate_.Due(LineRate::Clock::now())) return;
  const std::string line =
      "Forward: " + std::to_string(not_queued_unsaid_) + " messages not queued: queue full";
  not_queued_unsaid_ = 0;
  try {
    if (log_line_) log_line_(true, line);
  } catch (...) {
  }
}

std::string Forwarder::State() const {
  const std::lock_guard lock(state_mutex_);
  return state_;
}

void Forwarder::SetState(std::string state) {
  {
    const std::lock_guard lock(state_mutex_);
    if (state_ == state) return;
    state_ = std::move(state);
  }
  main_thread_.Post(pass_on_);
}

void Forwarder::Line(bool error, std::string text) {
  {
    const std::lock_guard lock(lines_mutex_);
    lines_.emplace_back(error, std::move(text));
  }
  main_thread_.Post(pass_on_);
}

void Forwarder::PassOn() {
  std::vector<std::pair<bool, std::string>> lines;
  {
    const std::lock_guard lock(lines_mutex_);
    lines.swap(lines_);
  }
  for (const auto& [error, text] : lines) {
    try {
      if (log_line_) log_line_(error, text);
    } catch (...) {
    }
  }
  if (!on_state_) return;
  std::string state = State();
  if (state == state_shown_) return;
  state_shown_ = std::move(state);
  try {
    on_state_(state_shown_);
  } catch (...) {
  }
}

bool Forwarder::Pause(milliseconds pause, bool for_data) {
  std::unique_lock lock(wake_mutex_);
  wake_.wait_for(lock, pause, [&] { return stop_ || (for_data && queued_); });
  if (for_data) queued_ = false;
  return !stop_;
}

void Forwarder::Run() {
  const std::string where = target_.Text();
  milliseconds pause = kFirstPause;
  bool failure_reported = false;
  for (;;) {
    {
      const std::lock_guard lock(wake_mutex_);
      if (stop_) break;
    }
    std::unique_ptr<ForwardSocket> socket;
    std::string address;
    try {
      // The name is resolved anew for every connection: a server that moved is found again.
      socket = ForwardSocket::Connect(target_.transport, target_.host, target_.port,
                                      kConnectTimeout, tls_, address);
    } catch (const std::exception& error) {
      // One line for the change of state, not one per attempt.
      if (!failure_reported) {
        Line(true, "Forward: cannot connect to " + where + ": " + error.what());
        failure_reported = true;
      }
      SetState("cannot connect");
      if (!Pause(pause, false)) break;
      pause = std::min<milliseconds>(pause * 2, kLongestPause);
      continue;
    }
    failure_reported = false;
    Line(false, "Forward: connected to " + where + " (" + address + ")");
    const SteadyClock::time_point connected = SteadyClock::now();
    try {
      Serve(*socket);
      break;  // told to stop
    } catch (const std::exception& error) {
      // Serve() said how many go again.
      (void)error;
    }
    SetState("connecting");
    if (SteadyClock::now() - connected >= kStableConnection) pause = kFirstPause;
    if (!Pause(pause, false)) break;
    pause = std::min<milliseconds>(pause * 2, kLongestPause);
  }
  try {
    queue_.SavePosition();
  } catch (const std::exception& error) {
    Line(true, std::string("Forward: ") + error.what());
  }
}

void Forwarder::Serve(ForwardSocket& socket) {
  const bool stream = target_.transport != ForwardTransport::kUdp;
  const auto on_error = [this](const std::string& line) { Line(true, line); };
  // The records framed on this connection: where each ends in the byte stream, and where it
  // starts and ends in the queue. A broken connection resends from the first one the server's
  // system has not acknowledged, not from the queue's start.
  struct InFlight {
    uint64_t stream_start;
    uint64_t stream_end;
    QueuePosition start;
    QueuePosition end;
  };
  std::deque<InFlight> in_flight;
  std::string out;       // framed, from the first byte not yet written
  uint64_t framed = 0;   // bytes framed on this connection
  uint64_t written = 0;  // of them, written to the socket
  SteadyClock::time_point saved = SteadyClock::now();
  bool save_failed = false;
  bool draining = !queue_.AtEnd();
  if (draining) Line(false, "Forward: queue draining");
  SetState(draining ? "queue draining" : "connected");

  // How far the server's system had acknowledged, and when: the oldest no older than kReadGrace,
  // and the newest older one in front of them.
  std::deque<std::pair<SteadyClock::time_point, uint64_t>> acknowledged_at;
  const auto acknowledge = [&](bool at_stop) {
    const uint64_t acknowledged = written - std::min<uint64_t>(written, socket.Unacknowledged());
    const SteadyClock::time_point now = SteadyClock::now();
    if (acknowledged_at.empty() || acknowledged_at.back().second != acknowledged) {
      acknowledged_at.emplace_back(now, acknowledged);
    }
    while (acknowledged_at.size() > 1 && now - acknowledged_at[1].first >= kReadGrace) {
      acknowledged_at.pop_front();
    }
    // At our own stop the server goes on reading: what its system has is delivered.
    const uint64_t delivered = at_stop ? acknowledged
                               : now - acknowledged_at.front().first >= kReadGrace
                                   ? acknowledged_at.front().second
                                   : 0;
    std::optional<QueuePosition> last;
    while (!in_flight.empty() && in_flight.front().stream_end <= delivered) {
      last = in_flight.front().end;
      in_flight.pop_front();
    }
    if (last) queue_.Acknowledge(*last);
    if (SteadyClock::now() - saved >= kSaveEvery) {
      saved = SteadyClock::now();
      try {
        queue_.SavePosition();
        save_failed = false;
      } catch (const std::exception& error) {
        // The queue still goes out; only a restart would send more of it again.
        if (!save_failed) Line(true, std::string("Forward: ") + error.what());
        save_failed = true;
      }
    }
  };

  try {
    for (;;) {
      {
        const std::lock_guard lock(wake_mutex_);
        if (stop_) break;
      }
      ForwardQueue::Record record;
      if (!stream) {
        if (!queue_.Next(record, on_error)) {
          if (draining && queue_.AtEnd()) {
            Line(false, "Forward: queue empty");
            draining = false;
            SetState("connected");
          }
          Pause(kIdleLook, true);
          socket.Check();
          continue;
        }
        try {
          socket.Send(record.payload, kIdleLook);
        } catch (...) {
          queue_.Rewind(record.start);  // it did not go: not a resend
          throw;
        }
        queue_.Acknowledge(record.end);
        continue;
      }
      while (out.size() < kSendAhead && queue_.Next(record, on_error)) {
        const uint64_t start = framed;
        out += std::to_string(record.payload.size());
        out += ' ';
        out += record.payload;
        framed = written + out.size();
        in_flight.push_back({start, framed, record.start, record.end});
      }
      if (out.empty()) {
        acknowledge(false);
        if (draining && queue_.AtEnd()) {
          Line(false, "Forward: queue empty");
          draining = false;
          SetState("connected");
        }
        Pause(kIdleLook, true);
        socket.Check();
        continue;
      }
      const size_t sent = socket.Send(out, kIdleLook);
      out.erase(0, sent);
      written += sent;
      acknowledge(false);
    }
    // Stopping: what the server's system takes within a moment needs no resend after the start.
    const SteadyClock::time_point until = SteadyClock::now() + kStopLinger;
    while (socket.Unacknowledged() > 0 && SteadyClock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    saved = SteadyClock::time_point();
    acknowledge(true);
  } catch (const std::exception& error) {
    uint64_t again = 0;
    for (const InFlight& flight : in_flight) {
      if (flight.stream_start < written) ++again;
    }
    resent_ += again;
    if (!in_flight.empty()) queue_.Rewind(in_flight.front().start);
    Line(true, "Forward: connection to " + target_.Text() + " lost: " + error.what() + "; " +
                   std::to_string(again) + " messages to send again");
    throw;
  }
}

}  // namespace taldrum
