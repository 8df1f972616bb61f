/*
 * Splits a byte stream with a state machine whose state outlives a call, so a frame may be cut at
 * any byte. Read goes from a frame's start through its length and counted bytes, or through a
 * line, and back to the start. Bytes are copied into held_ only when a message spans reads. When
 * the sink refuses, state and held bytes stay as they were, so the caller must offer the
 * unconsumed bytes again.
 */
#include "core/tcp_framing.h"

#include <algorithm>
#include <cstring>

namespace taldrum {

namespace {

// "MSG-LEN" is NONZERO-DIGIT followed by digits; ten of them already pass any length kept.
constexpr int kMaxDigits = 10;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

FrameReader::Result FrameReader::Read(std::string_view data, FrameSink& sink) {
  size_t pos = 0;
  while (pos < data.size()) {
    switch (state_) {
      case State::kStart: {
        const char first = data[pos];
        if (first >= '1' && first <= '9') {
          state_ = State::kLength;
          length_ = static_cast<uint64_t>(first - '0');
          digits_ = 1;
          ++pos;
        } else {
          state_ = State::kLine;  // the byte is the message's first: kLine reads it
        }
        skipping_ = false;
        break;
      }
      case State::kLength: {
        const char c = data[pos];
        if (c == ' ') {
          ++pos;
          state_ = State::kOctets;
          // Decided once, before the message's bytes are read, so a skipped frame is counted once
          // however many reads it spans.
          skipping_ = length_ > max_length_;
          if (skipping_) ++skipped_;
        } else if (IsDigit(c) && digits_ < kMaxDigits) {
          // For "12 " this gives 1, then 1 * 10 + 2 = 12; ten digits at most keep the value far
          // below the uint64_t range.
          length_ = length_ * 10 + static_cast<uint64_t>(c - '0');
          ++digits_;
          ++pos;
        } else {
          return {pos, Status::kBadLength};
        }
        break;
      }
      case State::kOctets: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length_, data.size() - pos));
        if (n == length_ && !skipping_) {
          if (!sink.Take(Held(), data.substr(pos, n))) return {pos, Status::kFull};
          held_.clear();
        } else if (!skipping_) {
          Hold(data.substr(pos, n));
        }
        pos += n;
        length_ -= n;
        if (length_ == 0) state_ = State::kStart;
        break;
      }
      case State::kLine: {
        const void* lf = std::memchr(data.data() + pos, '\n', data.size() - pos);
        const size_t end =
            lf ? static_cast<size_t>(static_cast<const char*>(lf) - data.data()) : data.size();
        const std::string_view part = data.substr(pos, end - pos);
        // With a limit of 4, "abc" held and "de" arriving make 5: what is held goes, and the rest
        // is dropped up to the LF.
        if (!skipping_ && held_.size() + part.size() > max_length_) {
          skipping_ = true;
          ++skipped_;
          held_.clear();
        }
        if (!lf) {
          if (!skipping_) Hold(part);
          pos = end;
          break;
        }
        if (!skipping_) {
          if (!sink.Take(Held(), part)) return {pos, Status::kFull};
          held_.clear();
        }
        pos = end + 1;
        state_ = State::kStart;
        break;
      }
    }
  }
  return {pos, Status::kDone};
}

bool FrameReader::Finish(FrameSink& sink) {
  const bool in_message = state_ == State::kOctets || state_ == State::kLine;
  if (in_message && !skipping_ && !held_.empty()) {
    if (!sink.Take(Held(), {})) return false;
  }
  // The reset comes only after the sink has accepted, so a refused Finish can be repeated with the
  // same bytes.
  state_ = State::kStart;
  skipping_ = false;
  length_ = 0;
  digits_ = 0;
  held_.clear();
  return true;
}

void FrameReader::Hold(std::string_view bytes) {
  // Grown by doubling but never past the longest message, so a connection's memory stays within
  // it; the storage is kept for the connection's next frames.
  const size_t needed = held_.size() + bytes.size();
  if (needed > held_.capacity()) {
    // With a limit of 20 and a capacity of 14, needing 17 reserves min(max(17, 28), 20) = 20. Read
    // has checked the length before, so needed stays within the limit.
    held_.reserve(std::min(std::max(needed, 2 * held_.capacity()), max_length_));
  }
  held_.insert(held_.end(), bytes.begin(), bytes.end());
}

}  // namespace taldrum
