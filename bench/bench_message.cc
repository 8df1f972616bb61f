/*
 * Builds messages whose bytes all follow from number, source and length, and recognises a stored
 * line by building it again. MakeMessage wraps WriteMessage; ParseLine reads the three fields out
 * of a line, hands them to MakeMessage and compares the result byte for byte. A change to the
 * layout must therefore be made in the writer and the parser together.
 */
#include "bench/bench_message.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace taldrum::bench {

size_t MessageLength(uint64_t seq, size_t min_size, size_t max_size) {
  if (max_size <= min_size) return min_size;
  // Sizes 120 to 200 give 81 lengths: number 1 has 7919 % 81 = 62, so 182 bytes, and number 2 has
  // 163.
  return min_size + static_cast<size_t>((seq * 7919) % (max_size - min_size + 1));
}

size_t WriteMessage(uint64_t seq, std::string_view source, size_t length, char* out) {
  char header[96];
  const int n = std::snprintf(header, sizeof header, "%.*s%.*s%010llu src=%.*s len=%03zu ",
                              static_cast<int>(kPriority.size()), kPriority.data(),
                              static_cast<int>(kTag.size()), kTag.data(),
                              static_cast<unsigned long long>(seq), static_cast<int>(source.size()),
                              source.data(), length);
  const size_t header_size = static_cast<size_t>(n);
  std::memcpy(out, header, header_size);
  if (length < header_size) length = header_size;
  // The filler depends on the number, so a line swapped, cut or mixed with another shows.
  for (size_t i = header_size; i < length; ++i) {
    out[i] = static_cast<char>('a' + (seq * 31 + i) % 26);
  }
  return length;
}

std::string MakeMessage(uint64_t seq, std::string_view source, size_t length) {
  std::string text(std::max<size_t>(length, 96), '\0');
  text.resize(WriteMessage(seq, source, length, text.data()));
  return text;
}

std::optional<LineInfo> ParseLine(std::string_view line) {
  const size_t tag = line.find(kTag);
  if (tag == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = line.substr(0, tag);
  if (!prefix.empty() && prefix != kPriority) return std::nullopt;
  std::string_view rest = line.substr(tag + kTag.size());

  LineInfo info;
  auto [after_seq, seq_error] = std::from_chars(rest.data(), rest.data() + rest.size(), info.seq);
  // The writer pads to ten digits, so a shorter or longer run of digits is refused.
  if (seq_error != std::errc() || after_seq - rest.data() != 10) return std::nullopt;
  rest.remove_prefix(10);
  if (!rest.starts_with(" src=")) return std::nullopt;
  rest.remove_prefix(5);
  const size_t blank = rest.find(' ');
  // Fifteen bytes hold the longest dotted address and keep the rebuilt header within
  // WriteMessage's buffer.
  if (blank == std::string_view::npos || blank > 15) return std::nullopt;
  info.source = std::string(rest.substr(0, blank));
  rest.remove_prefix(blank);
  if (!rest.starts_with(" len=")) return std::nullopt;
  rest.remove_prefix(5);
  size_t length = 0;
  auto [after_len, len_error] = std::from_chars(rest.data(), rest.data() + rest.size(), length);
  if (len_error != std::errc() || length > 4096) return std::nullopt;

  const std::string expected = MakeMessage(info.seq, info.source, length);
  // The priority is left out on both sides, since the line may lack it.
  if (line.substr(tag) != std::string_view(expected).substr(kPriority.size())) return std::nullopt;
  return info;
}

}  // namespace taldrum::bench
