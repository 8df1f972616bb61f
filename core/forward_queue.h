// The forwarding's disk queue: every kept message on its way to the central server waits in a
// folder of segment files, in length-prefixed records with a check each, so that a stop, a crash
// or a long absence of the server costs nothing that was queued.
#ifndef TALDRUM_CORE_FORWARD_QUEUE_H_
#define TALDRUM_CORE_FORWARD_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/log_files.h"

namespace taldrum {

/// A record: 4 bytes of payload length, then 4 bytes of CRC-32 over those length bytes and the
/// payload, both little-endian, then the payload, byte for byte (CR, LF and NUL included).
constexpr size_t kRecordHeader = 8;
/// A length above this is taken for damage, not for a message.
constexpr uint32_t kMaxRecordPayload = 16u << 20;

/// The record of `payload`, appended to `out`.
void AppendRecord(std::string_view payload, std::string& out);

/// What ParseRecord() found at the start of some bytes.
enum class RecordState {
  kComplete,  // a whole record whose check holds
  kCut,       // the bytes end inside the record
  kDamaged,   // a length out of range or a check that fails
};
/// Reads the record at the start of `data`: its payload and its whole size when complete.
RecordState ParseRecord(std::string_view data, std::string_view& payload, size_t& size);

/// Where a record starts or ends: a segment file's number and a byte offset in it.
struct QueuePosition {
  uint64_t segment = 0;
  uint64_t offset = 0;
  bool operator==(const QueuePosition&) const = default;
};

/// The queue folder. One writer (the main thread) appends; one reader (the forwarding thread)
/// reads records in order, goes back for a resend, and acknowledges what the server has, which
/// removes the segment files wholly behind it. "position" in the folder keeps the acknowledged
/// point across a stop or a crash.
class ForwardQueue {
 public:
  /// Main thread: opens `folder` (ends with the path separator), creating it for the owner
  /// alone, and takes on the segments and the position a former run left. The writer begins a
  /// segment of its own, so a record that a crash cut stays at the end of an older one. Throws
  /// Error("Cannot create folder \"<folder>\"") or the position file's read error.
  ForwardQueue(std::string folder, uint64_t limit_bytes);
  ~ForwardQueue();
  ForwardQueue(const ForwardQueue&) = delete;
  ForwardQueue& operator=(const ForwardQueue&) = delete;

  /// Main thread: appends the messages' texts in order and writes them through to the system
  /// before it returns. Returns how many found the queue full (at limit_bytes) and were left
  /// out; those behind one left out may still fit. Throws FileError when the segment cannot be
  /// written (then none of the batch counts as queued).
  size_t Append(std::span<const Message> messages);

  /// Reader: one record, as read; `payload` is valid until the next call to Next() or Rewind().
  struct Record {
    std::string_view payload;
    QueuePosition start;
    QueuePosition end;
  };
  /// Reader: the next record, false when the reader has everything written so far. A damaged
  /// record, or one cut short at the end of an older segment, becomes a line for `on_error` and
  /// the rest of that segment is skipped.
  bool Next(Record& record, const std::function<void(const std::string&)>& on_error);
  /// Reader: the next Next() reads from `position` again.
  void Rewind(QueuePosition position);
  /// Reader: everything before `position` has reached the server; segments wholly before it go.
  void Acknowledge(QueuePosition position);
  /// Reader: writes the acknowledged point to the position file. Throws Error.
  void SavePosition();
  /// Reader: true when the reader stands at the end of what was written.
  bool AtEnd();

  /// Any thread: the segment files' bytes now.
  uint64_t Bytes() const { return bytes_.load(); }
  const std::string& Folder() const { return folder_; }

 private:
  std::string SegmentPath(uint64_t segment) const;
  /// Reader: the readable end of `segment`; `older` says whether the writer has left it.
  uint64_t ReadableEnd(uint64_t segment, bool& older);
  void CloseReader();

  const std::string folder_;
  const uint64_t limit_;
  const uint64_t segment_limit_;  // a segment is closed once it reaches this size

  std::mutex mutex_;               // guards segments_, write_segment_ and written_end_
  std::deque<uint64_t> segments_;  // the segment files in order, the writer's last
  uint64_t write_segment_ = 0;     // the writer's segment; no file until its first record
  uint64_t written_end_ = 0;       // the bytes of it written through
  std::atomic<uint64_t> bytes_{0};

  // Writer only.
  std::FILE* writer_ = nullptr;
  uint64_t write_size_ = 0;
  std::string batch_;

  // Reader only.
  QueuePosition read_;
  QueuePosition acknowledged_;
  QueuePosition saved_;
  std::FILE* reader_ = nullptr;
  uint64_t reader_segment_ = 0;
  // The size of the last segment found left by the writer: it never changes again, so it is
  // asked of the system once, not once per record read from it.
  uint64_t left_segment_ = UINT64_MAX;
  uint64_t left_end_ = 0;
  std::string buffer_;  // bytes of reader_segment_ from buffer_start_
  uint64_t buffer_start_ = 0;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_FORWARD_QUEUE_H_
