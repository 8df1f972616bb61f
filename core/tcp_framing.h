// Syslog over a byte stream (RFC 6587): where one message ends and the next begins.
#ifndef TALDRUM_CORE_TCP_FRAMING_H_
#define TALDRUM_CORE_TCP_FRAMING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace taldrum {

/// Where a FrameReader puts each message it completes.
class FrameSink {
 public:
  /// Takes one message, `head` followed by `tail` (either may be empty); both are valid during the
  /// call only. False when there is no room for it now: the reader keeps the message and gives it
  /// again on the next call.
  virtual bool Take(std::string_view head, std::string_view tail) = 0;

 protected:
  ~FrameSink() = default;
};

/// Splits one connection's byte stream into messages, deciding for every frame by its first byte:
/// a digit 1-9 begins an octet-counted frame ("MSG-LEN SP MSG", MSG exactly MSG-LEN bytes), any
/// other byte a frame that ends at the next LF, which is not part of the message. A message is the
/// frame's bytes as they stand, NUL and high bytes included. A frame whose message is longer than
/// the longest message is skipped to its end and counted. Holds at most the longest message's
/// bytes of a frame not yet complete. Used by one thread at a time.
class FrameReader {
 public:
  /// `max_length`: the longest message kept, in bytes.
  explicit FrameReader(size_t max_length) : max_length_(max_length) {}

  enum class Status {
    kDone,       // every byte was read
    kFull,       // the sink had no room: the bytes from `consumed` on are still to be read
    kBadLength,  // a length prefix that is no number of 1 to 10 digits ends at `consumed`
  };
  struct Result {
    size_t consumed;
    Status status;
    bool operator==(const Result&) const = default;
  };

  /// Reads the next bytes of the stream and gives the sink every message they complete, in order.
  /// After kFull, call again with the bytes not consumed; after kBadLength the stream is unusable.
  Result Read(std::string_view data, FrameSink& sink);

  /// The stream has ended: gives the sink what arrived of a message not yet complete (nothing
  /// when none of its bytes had arrived, or when it is being skipped) and starts afresh. False
  /// when the sink had no room: call again.
  bool Finish(FrameSink& sink);

  /// Frames skipped because their message was longer than the longest message.
  uint64_t skipped() const { return skipped_; }
  /// Bytes held of a message not yet complete.
  size_t held() const { return held_.size(); }
  /// Bytes set aside for holding a message not yet complete; never more than the longest
  /// message.
  size_t held_capacity() const { return held_.capacity(); }

 private:
  enum class State { kStart, kLength, kOctets, kLine };
  void Hold(std::string_view bytes);
  std::string_view Held() const { return {held_.data(), held_.size()}; }

  const size_t max_length_;
  State state_ = State::kStart;
  bool skipping_ = false;  // the current frame's message is too long: its bytes are dropped
  uint64_t length_ = 0;    // kLength: the value so far; kOctets: message bytes still to come
  int digits_ = 0;         // kLength: digits read
  // The current message's bytes so far, when it spans reads. A vector, since its reserve()
  // takes exactly what is asked, where a string's may round up past the longest message.
  std::vector<char> held_;
  uint64_t skipped_ = 0;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_TCP_FRAMING_H_
