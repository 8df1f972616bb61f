#include "core/tcp_listener.h"

#include <algorithm>
#include <cstring>

#include "core/address.h"
#include "core/error.h"

namespace taldrum {

namespace {

// One read takes at most this much of one connection, so that every connection that has bytes
// waiting is read in turn.
constexpr size_t kChunkBytes = 64 << 10;
// How long the thread lets bytes gather after a round of small reads (below kBusyRead), so that
// a hand-over carries several messages and their files are written once for several of them: at
// everyday rates the wake-ups cost more than the messages. TCP's flow control keeps what arrives
// meanwhile in the connection's socket buffer, and a round with a busy read does not wait at
// all; the time is what the window may lag behind.
constexpr std::chrono::milliseconds kGatherTime{10};
// A read this large found a connection whose sender the socket buffer is already holding back:
// waiting would only keep it there, so a round with such a read does not gather. A full chunk is
// not the mark: TCP offers a sender only part of the buffer as its window, which may be less than
// a chunk, and a sender held to that window for every gathering wait stays slowed to a window per
// wait (a flat-out run stuck below a tenth of its rate).
constexpr size_t kBusyRead = kChunkBytes / 2;
constexpr std::chrono::milliseconds kForever{-1};
// While handshakes are under way the thread looks for stalled ones this often.
constexpr std::chrono::milliseconds kSweepTime{250};
// A TLS client that reads none of the handshake's answer is closed before it costs more memory.
constexpr size_t kMaxUnsent = 1 << 20;
// Connections accepted in one round at most, so that reading goes on under a flood of them.
constexpr int kAcceptsPerRound = 64;
// The queue holds as many messages as its bytes hold messages of this size. Each takes a
// 40-byte entry besides its bytes, and real syslog lines are rarely shorter: a queue of shorter
// messages hands over before its bytes are full rather than reserving entries it seldom uses.
constexpr size_t kSmallMessage = 128;

// Puts the messages of one connection into the queue behind the filler's lock. Room() waits for a
// hand-over when the queue is full, so the thread stops reading and the senders wait; it gives
// nothing only for a message that no hand-over can make room for.
class QueueSink final : public FrameSink {
 public:
  QueueSink(HandOverQueue::Filler& filler, const TcpPeer& peer) : filler_(filler), peer_(peer) {}

  bool Take(std::string_view head, std::string_view tail) override {
    const size_t length = head.size() + tail.size();
    char* room = filler_.Room(length);
    if (room == nullptr) return false;
    if (!head.empty()) std::memcpy(room, head.data(), head.size());
    if (!tail.empty()) std::memcpy(room + head.size(), tail.data(), tail.size());
    filler_.Commit(length, peer_.address, peer_.port);
    taken = true;
    return true;
  }

  bool taken = false;  // a message went into the queue

 private:
  HandOverQueue::Filler& filler_;
  const TcpPeer& peer_;
};

std::string PeerText(const TcpPeer& peer) {
  return FormatSender(peer.address) + ":" + std::to_string(peer.port);
}

}  // namespace

std::optional<std::string> RefusalLines::Refused(std::string_view peer, std::string_view reason,
                                                 Clock::time_point now) {
  if (!rate_.Due(now)) return std::nullopt;
  std::string line = "connection from " + std::string(peer) + " refused: " + std::string(reason);
  if (const uint64_t unsaid = rate_.TakeUnsaid()) {
    line += " (" + std::to_string(unsaid) + " more refused since the last such line)";
  }
  return line;
}

TcpListener::TcpListener(MainThreadQueue& main_thread, std::string error_prefix)
    : Listener(main_thread, std::move(error_prefix), "connections") {
  queue_.OnHandOver = [this](std::span<const ReceivedMessage> messages) {
    if (OnTCPRead) OnTCPRead(messages);
  };
}

TcpListener::~TcpListener() { Stop(); }

void TcpListener::Open() {
  if (BufferSize == 0) throw Error("Buffer size 0 cannot receive any message");
  // Reserved once, so that queueing never allocates; each half takes the longest message.
  const size_t bytes = std::max(queue_bytes, static_cast<size_t>(BufferSize));
  queue_.Reserve(bytes, std::max<size_t>(bytes / kSmallMessage, 1));
  socket_ = listen_socket(DefaultPort, MaxConnections, ipv6);
  connections_.clear();
  connections_.resize(MaxConnections);
  free_slots_.clear();
  for (size_t slot = MaxConnections; slot > 0; --slot) free_slots_.push_back(slot - 1);
  chunk_.resize(kChunkBytes);
  per_sender_.clear();
  handshaking_ = 0;
  session_lines_ = LineRate();
  stopping_ = false;
}

std::unique_ptr<TcpSocket> TcpListener::HandOn() {
  if (!Active()) return nullptr;
  handing_on_ = true;
  Stop();
  handing_on_ = false;
  return std::move(handed_on_);
}

void TcpListener::BeginStop() {
  stopping_ = true;
  socket_->Wake();
}

void TcpListener::Stopped() {
  if (handing_on_) {
    handed_on_ = std::move(socket_);
  } else {
    socket_.reset();
  }
  connections_.clear();
}

void TcpListener::Run() {
  TcpSocket::Ready ready;
  int held_rounds = 0;    // light rounds whose messages are queued but not yet handed over
  bool gathered = false;  // the last round ended in a gathering wait
  while (!stopping_) {
    // Messages held back wait for what came while they gathered, not for more to come.
    socket_->Wait(ready, queued_ ? std::chrono::milliseconds(0)
                         : handshaking_ > 0 ? kSweepTime : kForever);
    if (stopping_) break;
    if (ready.accept) AcceptWaiting();
    const bool holding = queued_;
    queued_ = false;
    bool busy = false;
    for (size_t slot : ready.readable) busy |= ReadFrom(slot) >= kBusyRead;
    // Light traffic: let a few more messages gather before the next hand-over. Not while a
    // connection is being made: every round of its handshake would wait out the gathering, and
    // fresh TLS connections came at a third of the rate they do without it.
    const bool light =
        queued_ && !busy && !stopping_ && handshaking_ == 0 && !ready.accept;
    queued_ |= holding;
    if (queued_) {
      // Held back only in a steady light stream: a light round right after a busy one is the
      // tail of a burst, which the main thread should not wait for.
      if (!light || !gathered || ++held_rounds >= gather_rounds) {
        queue_.Post();
        queued_ = false;
        held_rounds = 0;
      }
      if (light) socket_->Sleep(kGatherTime);
    }
    gathered = light;
    if (handshaking_ > 0) SweepHandshakes();
  }
  DrainAll();
  queue_.Post();
}

bool TcpListener::AcceptWaiting() {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    TcpPeer peer;
    std::string reason;
    if (free_slots_.empty()) {
      if (!socket_->Refuse(peer)) return false;
      reason = std::to_string(MaxConnections) + " connections are open";
    } else {
      const size_t slot = free_slots_.back();
      const TcpSocket::Accepted accepted = socket_->Accept(slot, peer);
      if (accepted == TcpSocket::Accepted::kNone) return false;
      if (accepted == TcpSocket::Accepted::kOpened) {
        if (RefuseSender(peer.address)) {
          socket_->Close(slot);
          continue;
        }
        size_t& from_sender = per_sender_[peer.address];
        if (MaxPerSender > 0 && from_sender >= MaxPerSender) {
          socket_->Close(slot);
          reason = std::to_string(MaxPerSender) + " connections from this sender are open";
        } else {
          ++from_sender;
          free_slots_.pop_back();
          Connection& connection = connections_[slot];
          connection.peer = peer;
          connection.reader.emplace(static_cast<size_t>(BufferSize));
          connection.skipped_seen = 0;
          if (new_session) {
            connection.session = new_session();
            connection.handshaking = true;
            connection.deadline = LineRate::Clock::now() + handshake_time;
            ++handshaking_;
          }
          ++open_;
          continue;
        }
      } else {
        reason = "the system has no file handle left";
      }
    }
    if (std::optional<std::string> line = refusal_lines_.Refused(FormatSender(peer.address), reason,
                                                                 RefusalLines::Clock::now())) {
      errors_.Add(std::move(*line));
    }
  }
  return true;
}

size_t TcpListener::ReadFrom(size_t slot) {
  if (!connections_[slot].reader) return 0;
  const ptrdiff_t n = socket_->Read(slot, chunk_.data(), chunk_.size());
  if (n == TcpSocket::kNothingYet) return 0;
  if (n == 0) {
    End(slot);
    return 0;
  }
  if (!Feed(slot, std::string_view(chunk_.data(), static_cast<size_t>(n)))) Close(slot);
  return static_cast<size_t>(n);
}

bool TcpListener::Feed(size_t slot, std::string_view data) {
  Connection& connection = connections_[slot];
  if (connection.session) {
    if (!Decrypt(slot, data)) return false;
    if (plain_.empty()) return true;
    data = plain_;
  }
  FrameReader::Result result;
  {
    HandOverQueue::Filler filler = queue_.Fill();
    QueueSink sink(filler, connection.peer);
    result = connection.reader->Read(data, sink);
    queued_ |= sink.taken;
  }
  const uint64_t skipped = connection.reader->skipped();
  skipped_ += skipped - connection.skipped_seen;
  connection.skipped_seen = skipped;
  switch (result.status) {
    case FrameReader::Status::kDone:
      return true;
    case FrameReader::Status::kBadLength:
      errors_.Add(PeerText(connection.peer) +
                  ": a frame's length is not a number of 1 to 10 digits; connection closed");
      return false;
    case FrameReader::Status::kFull:
      NoRoom(connection);
      return false;
  }
  return false;
}

void TcpListener::End(size_t slot) {
  Connection& connection = connections_[slot];
  bool stored;
  {
    HandOverQueue::Filler filler = queue_.Fill();
    QueueSink sink(filler, connection.peer);
    stored = connection.reader->Finish(sink);
    queued_ |= sink.taken;
  }
  if (!stored) NoRoom(connection);
  Close(slot);
}

void TcpListener::NoRoom(const Connection& connection) {
  // The queue's halves each hold the longest message, so this is not expected; should it happen,
  // the sender learns it from the closed connection and the error log says why.
  errors_.Add(PeerText(connection.peer) +
              ": no room for a message in the queue; connection closed");
}

bool TcpListener::Decrypt(size_t slot, std::string_view data) {
  Connection& connection = connections_[slot];
  plain_.clear();
  reply_.clear();
  std::string failure;
  const bool usable = connection.session->Receive(data, plain_, reply_, failure);
  // An alert is sent too, so that the client learns why.
  connection.unsent += reply_;
  SendUnsent(slot);
  if (!usable) {
    SessionFailed(connection, failure);
    return false;
  }
  if (connection.unsent.size() > kMaxUnsent) {
    SessionFailed(connection, "the client reads nothing of the handshake");
    return false;
  }
  if (connection.handshaking && connection.session->Established()) {
    connection.handshaking = false;
    --handshaking_;
  }
  return true;
}

void TcpListener::SendUnsent(size_t slot) {
  std::string& unsent = connections_[slot].unsent;
  if (unsent.empty()) return;
  const ptrdiff_t n = socket_->Write(slot, unsent.data(), unsent.size());
  // A connection that failed shows it to the next read, which ends it.
  if (n < 0) {
    unsent.clear();
  } else {
    unsent.erase(0, static_cast<size_t>(n));
  }
}

void TcpListener::SweepHandshakes() {
  const LineRate::Clock::time_point now = LineRate::Clock::now();
  if (now < next_sweep_) return;
  next_sweep_ = now + kSweepTime;
  for (size_t slot = 0; slot < connections_.size(); ++slot) {
    Connection& connection = connections_[slot];
    if (!connection.reader || !connection.handshaking) continue;
    if (now >= connection.deadline) {
      SessionFailed(
          connection,
          "TLS handshake not done within " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::seconds>(handshake_time).count()) +
              " s");
      Close(slot);
    } else {
      SendUnsent(slot);
    }
  }
}

void TcpListener::SessionFailed(const Connection& connection, std::string_view reason) {
  if (!session_lines_.Due(LineRate::Clock::now())) return;
  std::string line = PeerText(connection.peer) + ": " + std::string(reason);
  if (const uint64_t unsaid = session_lines_.TakeUnsaid()) {
    line += " (" + std::to_string(unsaid) + " more closed since the last such line)";
  }
  errors_.Add(line);
}

void TcpListener::Close(size_t slot) {
  socket_->Close(slot);
  Connection& closed = connections_[slot];
  if (closed.handshaking) --handshaking_;
  closed.handshaking = false;
  closed.session.reset();
  closed.unsent.clear();
  const auto from_sender = per_sender_.find(connections_[slot].peer.address);
  if (from_sender != per_sender_.end() && --from_sender->second == 0) {
    per_sender_.erase(from_sender);
  }
  connections_[slot].reader.reset();
  free_slots_.push_back(slot);
  --open_;
}

void TcpListener::DrainAll() {
  // A connection that the system has taken but the thread has not yet accepted has a sender that
  // believes it connected, and may hold bytes already acknowledged: it is accepted and read like
  // the others. Later ones are refused. A socket handed on keeps them all for its next listener.
  if (!handing_on_) {
    for (size_t rounds = MaxConnections / kAcceptsPerRound + 2; rounds > 0 && AcceptWaiting();
         --rounds) {
    }
    socket_->StopListening();
  }
  for (size_t slot = 0; slot < connections_.size(); ++slot) {
    if (!connections_[slot].reader) continue;
    // What the socket holds now was sent before the stop; what comes later is not waited for.
    size_t left = socket_->Waiting(slot);
    bool usable = true;
    while (left > 0 && usable) {
      const ptrdiff_t n = socket_->Read(slot, chunk_.data(), std::min(left, chunk_.size()));
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
      usable = Feed(slot, std::string_view(chunk_.data(), static_cast<size_t>(n)));
    }
    if (usable) {
      End(slot);
    } else {
      Close(slot);
    }
  }
}

}  // namespace taldrum
