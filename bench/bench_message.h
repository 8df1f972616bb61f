// The benchmark's numbered messages and the check that a stored line is one of them, unaltered.
#ifndef TALDRUM_BENCH_BENCH_MESSAGE_H_
#define TALDRUM_BENCH_BENCH_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace taldrum::bench {

/// Every benchmark message begins with this priority and tag, then "seq=", "src=" and "len=".
constexpr std::string_view kPriority = "<134>";
constexpr std::string_view kTag = "tbench: seq=";

/// The length of message `seq`, spread over [min_size, max_size] so neighbours differ.
size_t MessageLength(uint64_t seq, size_t min_size, size_t max_size);

/// Writes message `seq` from `source` (dotted address) of `length` bytes into `out`, which has
/// room for it; returns the bytes written. `length` is raised to the header's length if shorter.
size_t WriteMessage(uint64_t seq, std::string_view source, size_t length, char* out);

/// The same, as a string.
std::string MakeMessage(uint64_t seq, std::string_view source, size_t length);

/// What a stored line says about itself.
struct LineInfo {
  uint64_t seq = 0;
  std::string source;
};

/// The sequence number and source of `line` when it is exactly a benchmark message, with or
/// without its leading priority (a receiver may strip it) and without its line end; nullopt for
/// anything else: a cut, altered or foreign line.
std::optional<LineInfo> ParseLine(std::string_view line);

}  // namespace taldrum::bench

#endif  // TALDRUM_BENCH_BENCH_MESSAGE_H_
