// The TCP listener: syslog over TCP (RFC 6587 framing) on one port, read by one thread into the
// queue from which the main thread takes what arrived, as from the UDP listener.
#ifndef TALDRUM_CORE_TCP_LISTENER_H_
#define TALDRUM_CORE_TCP_LISTENER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/hand_over.h"
#include "core/listener.h"
#include "core/main_thread.h"
#include "core/tcp_framing.h"
#include "core/tcp_socket.h"
#include "core/tls_session.h"

namespace taldrum {

/// Connections a TCP listener keeps open at once; it refuses further ones.
constexpr size_t kMaxTcpConnections = 1024;

/// The error-log lines for refused connections, without the listener's prefix: the first
/// refusal gets one, then none until a second has passed since the last one; the next line counts
/// the refusals left unsaid.
class RefusalLines {
 public:
  using Clock = LineRate::Clock;
  /// The line for a connection from `peer` refused at `now` because of `reason`; nullopt when a
  /// line was given less than a second before.
  std::optional<std::string> Refused(std::string_view peer, std::string_view reason,
                                     Clock::time_point now);

 private:
  LineRate rate_;
};

/// Accepts connections on its own thread and reads them into a bounded queue, which it hands to
/// the main thread, where `OnTCPRead` takes all the messages of one hand-over, each connection's
/// in the order they arrived. When the queue is full the thread stops reading until the main
/// thread has taken it, so TCP's flow control makes the senders wait and nothing is dropped;
/// every connection holds at most one message's bytes of its own, and one connection that stalls
/// mid-frame holds up no other. The properties are set on the main thread while it is inactive.
/// Its error-log lines (OnError), each behind "TCPRead: ": a connection closed for a bad frame,
/// connections refused (beyond the limits, or from senders not allowed, which are closed as soon
/// as they are accepted).
///
/// With new_session set it serves TLS: each connection's bytes go through its own TLS session
/// before they are framed, and what the session answers (the handshake) is sent back without
/// waiting, so one slow or silent handshake holds up no other connection.
class TcpListener final : public Listener {
 public:
  /// `error_prefix`: what its error-log lines begin with.
  explicit TcpListener(MainThreadQueue& main_thread, std::string error_prefix = "TCPRead: ");
  /// Deactivates.
  ~TcpListener() override;

  // DefaultPort is 0. BufferSize: the longest message kept, in bytes; a longer frame is skipped
  // and counted.
  /// Connections open at once at most.
  size_t MaxConnections = kMaxTcpConnections;
  /// Connections open at once from one sender address at most, so that one host cannot take
  /// every slot; 0: no limit of its own.
  size_t MaxPerSender = 0;
  /// Payload bytes each half of the queue holds at most. Larger than the UDP listener's: while the
  /// queue is full the thread reads nothing, and a connection's socket buffer (which TCP sizes
  /// itself, starting at 128 KiB) holds only a few milliseconds of a busy sender, so a main thread
  /// that is not run for a few tens of milliseconds on a loaded machine would hold the senders
  /// back; 3 MiB is about 45 ms at 400k/s. Its pages are touched only as the queue fills, which
  /// happens only flat out, so this (twice, with the messages' entries) is most of the peak memory
  /// then.
  size_t queue_bytes = 3 << 20;
  /// Makes the listening socket at activation (TcpSocket::Listen); a socket handed on by another
  /// listener may be put in its place.
  /// Makes a connection's TLS session as it is accepted (on the listener's thread); empty: plain
  /// TCP. A handshake that fails, a client refused, and a handshake not done within
  /// handshake_time close the connection with an error-log line "<peer>: <reason>", one a second
  /// at most, the next counting those left unsaid.
  std::function<std::unique_ptr<TlsSession>()> new_session;
  std::chrono::milliseconds handshake_time{10000};
  std::function<std::unique_ptr<TcpSocket>(int port, size_t slot_count, bool ipv6)> listen_socket =
      [](int port, size_t slot_count, bool ipv6) {
        return TcpSocket::Listen(port, slot_count, ipv6);
      };
  /// Runs on the main thread for every hand-over, with its messages in arrival order. An
  /// exception it lets out is discarded with the rest of that hand-over.
  HandOverQueue::Event OnTCPRead;
  // SetActive(true) also refuses a BufferSize of 0. Deactivating stops accepting at once, reads
  // what every connection had already received, hands over all of it (the last frame of a
  // connection too, complete or not), and closes the connections before it returns.

  /// Main thread. Stops like deactivating, except that the listening socket stays open for a
  /// listener that takes it on (through listen_socket): connections already accepted are read,
  /// handed over and closed, while those still waiting to be accepted, and new ones, wait in the
  /// socket's backlog. Returns the socket; nullptr when the listener is inactive.
  std::unique_ptr<TcpSocket> HandOn();

  /// Frames skipped because their message was longer than BufferSize. Any thread.
  uint64_t Skipped() const { return skipped_.load(); }
  /// Connections open now. Any thread.
  size_t Connections() const { return open_.load(); }

 private:
  struct Connection {
    TcpPeer peer;
    std::optional<FrameReader> reader;  // set while the slot's connection is open
    uint64_t skipped_seen = 0;          // of the reader's count, what skipped_ holds already
    std::unique_ptr<TlsSession> session;   // TLS only
    bool handshaking = false;              // TLS: the client has not yet passed
    LineRate::Clock::time_point deadline;  // of the handshake
    std::string unsent;                    // TLS: answer bytes the socket did not yet take
  };

  void Open() override;
  /// Listener thread: accepts and reads until told to stop, then reads what remains.
  void Run() override;
  void BeginStop() override;
  void Stopped() override;
  /// Accepts (or refuses) the connections waiting, up to a round's number; false when none is
  /// left waiting.
  bool AcceptWaiting();
  /// Reads one chunk of the connection; returns the bytes read.
  size_t ReadFrom(size_t slot);
  /// Frames `data` of the connection into the queue, waiting for room as needed; false when the
  /// connection must be closed.
  bool Feed(size_t slot, std::string_view data);
  /// Hands over what arrived of the connection's last frame, then closes it.
  void End(size_t slot);
  void Close(size_t slot);
  /// Notes that a message of the connection found no room, so the connection is closed.
  void NoRoom(const Connection& connection);
  /// Stop: reads what each connection had received, hands it over and closes it.
  void DrainAll();
  /// TLS: passes `data` through the connection's session into plain_, sending its answer; false
  /// when the connection must be closed.
  bool Decrypt(size_t slot, std::string_view data);
  /// TLS: sends what the socket takes of the connection's unsent bytes.
  void SendUnsent(size_t slot);
  /// TLS: closes the handshakes past their deadline, and sends what waits to be sent.
  void SweepHandshakes();
  /// TLS: the error line for a connection closed by its session, when one is due.
  void SessionFailed(const Connection& connection, std::string_view reason);

  std::unique_ptr<TcpSocket> socket_;  // set while active
  std::unique_ptr<TcpSocket> handed_on_;  // HandOn()'s socket on its way out
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> handing_on_{false};  // the stop keeps the listening socket for another
  std::atomic<uint64_t> skipped_{0};
  std::atomic<size_t> open_{0};

  // Listener thread only.
  std::vector<Connection> connections_;  // by slot
  std::vector<size_t> free_slots_;
  std::vector<char> chunk_;  // one read's bytes
  bool queued_ = false;      // messages were queued since the last Post()
  RefusalLines refusal_lines_;
  size_t handshaking_ = 0;  // TLS connections still in their handshake
  LineRate::Clock::time_point next_sweep_;
  LineRate session_lines_;  // see SessionFailed()
  std::string plain_;       // one read's plaintext
  std::string reply_;       // one read's answer
  // Open connections by sender address.
  std::unordered_map<IpAddress, size_t, IpAddressHash> per_sender_;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_TCP_LISTENER_H_
