/*
 * Keeps messages on disk as checksummed records in numbered segment files, written by one thread
 * and read by another. Append() frames a batch with AppendRecord(), flushes it to the newest
 * segment and then moves written_end_ under mutex_. Next() reads up to that mark, or to the file
 * size of a segment the writer has left, and tests each record with ParseRecord(). Acknowledge()
 * deletes segments wholly behind a point, and SavePosition() stores that point for the constructor
 * to resume from. The writer's and the reader's own fields have no lock, so each side must keep to
 * one thread.
 */
#include "core/forward_queue.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/crc32.h"
#include "core/error.h"
#include "core/platform.h"

namespace taldrum {

namespace {

namespace fs = std::filesystem;

constexpr char kSegmentSuffix[] = ".fwq";
constexpr char kPositionFile[] = "position";
constexpr size_t kReadChunk = 256 * 1024;

void PutLittleEndian(uint32_t value, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t GetLittleEndian(const char* in) {
  uint32_t value = 0;
  // Without the cast, a byte of 0x80 or more would sign-extend where char is signed and spoil the
  // bits above it. Going from the last byte down, 0B 00 00 00 reads as 11.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(in[i]);
  return value;
}

// "00000000000000000042.fwq": names that sort as their numbers do.
std::string SegmentName(uint64_t segment) {
  std::string digits = std::to_string(segment);
  // A 64-bit number has at most 20 digits; the std::min keeps the unsigned subtraction from
  // wrapping.
  return std::string(20 - std::min<size_t>(digits.size(), 20), '0') + digits + kSegmentSuffix;
}

std::optional<uint64_t> SegmentNumber(const std::string& name) {
  const size_t suffix = sizeof kSegmentSuffix - 1;
  // The size is tested first because substr(20) throws on a shorter name, such as that of the
  // position file.
  if (name.size() != 20 + suffix || name.substr(20) != kSegmentSuffix) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return n;
}

// The queue holds the messages themselves: only the owner may read it.
void OwnerOnly(const std::string& path, bool folder) {
  std::error_code ignored;
  fs::permissions(fs::path(path),
                  folder ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ignored);
}

uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(fs::path(path), error);
  return error ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

void AppendRecord(std::string_view payload, std::string& out) {
  char header[kRecordHeader];
  PutLittleEndian(static_cast<uint32_t>(payload.size()), header);
  // Chaining the calls makes one check over length and payload, so a changed length is caught even
  // if the payload is intact.
  PutLittleEndian(Crc32(Crc32(0, std::string_view(header, 4)), payload), header + 4);
  out.append(header, kRecordHeader);
  out.append(payload);
}

RecordState ParseRecord(std::string_view data, std::string_view& payload, size_t& size) {
  if (data.size() < 4) return RecordState::kCut;
  const uint32_t length = GetLittleEndian(data.data());
  // Tested before the payload is waited for: a wild length would otherwise pass for a cut record,
  // and in the writer's segment the reader would wait for bytes that never come.
  if (length > kMaxRecordPayload) return RecordState::kDamaged;
  if (data.size() < kRecordHeader + length) return RecordState::kCut;
  const std::string_view body = data.substr(kRecordHeader, length);
  if (Crc32(Crc32(0, data.substr(0, 4)), body) != GetLittleEndian(data.data() + 4)) {
    return RecordState::kDamaged;
  }
  payload = body;
  size = kRecordHeader + length;
  return RecordState::kComplete;
}

// A segment gets an eighth of the limit, held between 64 KiB and 16 MiB: a limit of 128 KiB gives
// 16 KiB, raised to 64 KiB, and 1 GiB gives 128 MiB, lowered to 16 MiB.
ForwardQueue::ForwardQueue(std::string folder, uint64_t limit_bytes)
    : folder_(std::move(folder)),
      limit_(limit_bytes),
      segment_limit_(std::clamp<uint64_t>(limit_bytes / 8, 64 * 1024, 16u << 20)) {
  std::string bare = folder_;
  while (!bare.empty() && IsPathDelimiter(bare.back())) bare.pop_back();
  if (!DirectoryExists(bare) && !ForceDirectories(bare)) {
    throw Error("Cannot create folder \"" + bare + "\"");
  }
  OwnerOnly(bare, true);
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(bare), error)) {
    if (const std::optional<uint64_t> n = SegmentNumber(entry.path().filename().string())) {
      segments_.push_back(*n);
    }
  }
  // A directory is listed in no fixed order, while the binary searches in Next() and the removal
  // from the front in Acknowledge() need ascending numbers.
  std::sort(segments_.begin(), segments_.end());
  uint64_t bytes = 0;
  for (uint64_t segment : segments_) bytes += FileSize(SegmentPath(segment));
  bytes_ = bytes;
  write_segment_ = segments_.empty() ? 1 : segments_.back() + 1;

  // A position that names no segment left (or does not read) starts at the oldest: the server
  // may get some messages twice, but it misses none.
  if (const std::optional<std::string> text = ReadWholeFile(folder_ + kPositionFile)) {
    unsigned long long segment = 0;
    unsigned long long offset = 0;
    if (std::sscanf(text->c_str(), "%llu %llu", &segment, &offset) == 2 &&
        std::find(segments_.begin(), segments_.end(), segment) != segments_.end()) {
      // The offset is not compared with the file's size here; Next() treats one at or past the end
      // as a finished segment and goes on to the following one.
      read_ = {segment, offset};
      acknowledged_ = saved_ = read_;
      // Removes segment files still lying before the saved point. bytes_ has to be set by now,
      // since each removal subtracts from it.
      Acknowledge(read_);
    }
  }
}

// Closes the files but does not save the position: a point acknowledged since the last
// SavePosition() is forgotten, and the records behind it are read again after a restart.
ForwardQueue::~ForwardQueue() {
  if (writer_ != nullptr) std::fclose(writer_);
  CloseReader();
}

std::string ForwardQueue::SegmentPath(uint64_t segment) const {
  return folder_ + SegmentName(segment);
}

size_t ForwardQueue::Append(std::span<const Message> messages) {
  size_t left_out = 0;
  batch_.clear();
  // Taken once for the batch. The reader may free space meanwhile, so the count can only be too
  // high, and the limit still holds.
  uint64_t bytes = bytes_.load();
  for (const Message& message : messages) {
    const uint64_t size = kRecordHeader + message.text.size();
    if (message.text.size() > kMaxRecordPayload || bytes + size > limit_) {
      ++left_out;
      continue;
    }
    AppendRecord(message.text, batch_);
    bytes += size;
  }
  if (batch_.empty()) return left_out;

  // The size is tested before a batch, not within it: a batch goes whole into one segment, which
  // may therefore end well above segment_limit_.
  if (writer_ == nullptr || write_size_ >= segment_limit_) {
    uint64_t next = write_segment_;
    if (writer_ != nullptr) {
      std::fclose(writer_);
      writer_ = nullptr;
      ++next;
    }
    const std::string path = SegmentPath(next);
    writer_ = std::fopen(path.c_str(), "ab");
    if (writer_ == nullptr) throw CannotCreateFileError(path, errno);
    OwnerOnly(path, false);
    write_size_ = 0;
    // The three change under one lock, so the reader cannot pair the new segment with the old
    // one's written_end_.
    const std::lock_guard lock(mutex_);
    write_segment_ = next;
    written_end_ = 0;
    segments_.push_back(next);
  }
  // The reader has a FILE of its own and sees only what has left this one's buffer, so the flush
  // must come before written_end_ moves.
  if (std::fwrite(batch_.data(), 1, batch_.size(), writer_) != batch_.size() ||
      std::fflush(writer_) != 0) {
    const int code = errno;
    // What reached the file may end inside a record: nothing is ever written behind it, so the
    // reader finds it cut at the end of a segment the writer has left.
    std::fclose(writer_);
    writer_ = nullptr;
    // The part of the batch that reached the disk takes up room: with write_size_ at 3000 and a
    // file of 3400 bytes, 400 are added. This precedes the step to the next segment, after which
    // Acknowledge() may remove the file and subtract its size.
    bytes_ += FileSize(SegmentPath(write_segment_)) - write_size_;
    const std::lock_guard lock(mutex_);
    ++write_segment_;
    written_end_ = 0;
    throw Error("Cannot write file \"" + SegmentPath(write_segment_ - 1) + "\". " +
                SystemErrorText(code));
  }
  write_size_ += batch_.size();
  bytes_ += batch_.size();
  const std::lock_guard lock(mutex_);
  written_end_ = write_size_;
  return left_out;
}

uint64_t ForwardQueue::ReadableEnd(uint64_t segment, bool& older) {
  {
    const std::lock_guard lock(mutex_);
    older = segment != write_segment_;
    if (!older) return written_end_;
  }
  if (segment != left_segment_) {
    left_segment_ = segment;
    left_end_ = FileSize(SegmentPath(segment));
  }
  return left_end_;
}

void ForwardQueue::CloseReader() {
  if (reader_ != nullptr) std::fclose(reader_);
  reader_ = nullptr;
  // The buffered bytes belong to the closed file; kept, they could be parsed at the same offset of
  // another segment.
  buffer_.clear();
  buffer_start_ = 0;
}

bool ForwardQueue::Next(Record& record, const std::function<void(const std::string&)>& on_error) {
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      const auto at = std::lower_bound(segments_.begin(), segments_.end(), read_.segment);
      if (at == segments_.end()) return false;
      // Moves from the initial segment 0, or from one already removed, to the oldest segment still
      // there.
      if (*at != read_.segment) read_ = {*at, 0};
    }
    bool older = false;
    // Both answers come from one look under the lock, so when `older` is true `end` is final. Only
    // then may the reader go on to the next segment; otherwise it could miss records appended in
    // between.
    const uint64_t end = ReadableEnd(read_.segment, older);
    const auto next_segment = [&] {
      const std::lock_guard lock(mutex_);
      const auto after = std::upper_bound(segments_.begin(), segments_.end(), read_.segment);
      if (after == segments_.end()) return false;
      read_ = {*after, 0};
      return true;
    };
    if (read_.offset >= end) {
      if (older && next_segment()) continue;
      return false;
    }

    if (reader_segment_ != read_.segment || reader_ == nullptr) {
      CloseReader();
      reader_ = std::fopen(SegmentPath(read_.segment).c_str(), "rb");
      if (reader_ == nullptr) {
        on_error("Forward: cannot read queue file \"" + SegmentName(read_.segment) +
                 "\": " + SystemErrorText(errno) + "; skipped");
        read_.offset = end;
        if (older && next_segment()) continue;
        return false;
      }
      reader_segment_ = read_.segment;
    }
    std::string_view payload;
    size_t size = 0;
    const auto parse = [&] {
      if (read_.offset < buffer_start_ || read_.offset > buffer_start_ + buffer_.size()) {
        return RecordState::kCut;
      }
      return ParseRecord(std::string_view(buffer_).substr(read_.offset - buffer_start_), payload,
                         size);
    };
    RecordState state = parse();
    if (state == RecordState::kCut) {
      // Reads from the record's start on: enough for it, and a chunk for those behind it.
      std::string_view have;
      if (read_.offset >= buffer_start_ && read_.offset <= buffer_start_ + buffer_.size()) {
        have = std::string_view(buffer_).substr(read_.offset - buffer_start_);
      }
      size_t want = kReadChunk;
      if (have.size() >= 4) {
        want = std::max<size_t>(want, kRecordHeader + GetLittleEndian(have.data()));
      }
      // Keeps out bytes the writer has not yet published. The offset is below `end` here, so the
      // difference cannot wrap and at least one byte is asked for.
      want = static_cast<size_t>(std::min<uint64_t>(want, end - read_.offset));
      buffer_.resize(want);
      buffer_start_ = read_.offset;
      size_t got = 0;
      // Seeking also clears an end-of-file mark left by an earlier read, so bytes appended since
      // can be read.
      if (std::fseek(reader_, static_cast<long>(read_.offset), SEEK_SET) == 0) {
        got = std::fread(buffer_.data(), 1, want, reader_);
      }
      buffer_.resize(got);
      state = parse();
    }
    if (state == RecordState::kComplete) {
      record.payload = payload;
      record.start = read_;
      read_.offset += size;
      record.end = read_;
      return true;
    }
    if (state == RecordState::kCut && !older) return false;  // not yet readable
    on_error("Forward: queue file \"" + SegmentName(read_.segment) +
             "\": " + (state == RecordState::kCut ? "record cut short" : "damaged record") +
             " at byte " + std::to_string(read_.offset) + "; the rest of the file (" +
             std::to_string(end - read_.offset) + " bytes) skipped");
    // Standing at `end` keeps the same damage from being reported again. In the writer's segment
    // `end` is also the boundary of a batch, so records appended later are read as usual.
    read_.offset = end;
    if (!older || !next_segment()) return false;
  }
}

void ForwardQueue::Rewind(QueuePosition position) { read_ = position; }

void ForwardQueue::Acknowledge(QueuePosition position) {
  acknowledged_ = position;
  for (;;) {
    uint64_t segment = 0;
    {
      const std::lock_guard lock(mutex_);
      if (segments_.empty() || segments_.front() >= position.segment ||
          segments_.front() == write_segment_) {
        return;
      }
      segment = segments_.front();
      // Taken off the list under the lock, but deleted after it is released, so that Append() does
      // not wait for the disk.
      segments_.pop_front();
    }
    // Closed first, because Windows refuses to delete a file that is open this way.
    if (reader_segment_ == segment) CloseReader();
    const std::string path = SegmentPath(segment);
    // Has to be read before the removal, after which there is no size to subtract.
    const uint64_t size = FileSize(path);
    std::error_code ignored;
    fs::remove(fs::path(path), ignored);
    bytes_ -= std::min(size, bytes_.load());
  }
}

void ForwardQueue::SavePosition() {
  if (acknowledged_ == saved_) return;
  ReplaceFileContent(folder_ + kPositionFile, std::to_string(acknowledged_.segment) + " " +
                                                  std::to_string(acknowledged_.offset) + "\n");
  saved_ = acknowledged_;
}

bool ForwardQueue::AtEnd() {
  {
    const std::lock_guard lock(mutex_);
    // A reader at the end of an older segment is not at the end of the queue while a newer one
    // exists; it counts as such only once Next() has moved it there.
    if (segments_.empty() || read_.segment > segments_.back()) return true;
    if (read_.segment < segments_.back()) return false;
  }
  bool older = false;
  return read_.offset >= ReadableEnd(read_.segment, older);
}

}  // namespace taldrum
