// Counts what a receiver stored of one benchmark run: every sequence number is looked for once.
#ifndef TALDRUM_BENCH_LOSS_COUNTER_H_
#define TALDRUM_BENCH_LOSS_COUNTER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace taldrum::bench {

struct LossReport {
  uint64_t expected = 0;    // numbers sent: start ... start + expected - 1
  uint64_t delivered = 0;   // distinct expected numbers found
  uint64_t duplicates = 0;  // further copies of a number already found
  uint64_t corrupt = 0;     // lines that are no unaltered benchmark message
  uint64_t foreign = 0;     // intact messages whose number was not sent in this run
  uint64_t misplaced = 0;   // intact messages in a file whose path does not name their sender
  uint64_t out_of_order = 0;  // expected numbers below one their sender's files held earlier
  uint64_t files = 0;

  uint64_t missing() const { return expected - delivered; }
  double fraction() const { return expected ? static_cast<double>(delivered) / expected : 1.0; }
  /// One line of key=value pairs, for scripts.
  std::string Summary() const;
};

class LossCounter {
 public:
  /// `sender_folders`: every message must lie in a file with a path component that is its
  /// sender's address or begins with it and a dot.
  LossCounter(uint64_t start, uint64_t count, bool sender_folders);

  /// Counts the lines of one file; `path` is relative to the output tree. Lines end at LF, and
  /// one CR before it belongs to the line end. Each sender's messages must come in increasing
  /// numbers, through its files in the order they are added.
  void AddFile(std::string_view path, std::string_view content);

  /// Counts every regular file below `root`, in the order of their paths (a sender's files per
  /// day sort by date). Throws std::filesystem::filesystem_error.
  void AddTree(const std::string& root);

  const LossReport& Report() const { return report_; }

 private:
  void AddLine(std::string_view path, std::string_view line);

  uint64_t start_;
  bool sender_folders_;
  std::vector<bool> seen_;
  std::map<std::string, uint64_t> last_of_sender_;  // the highest number seen per sender
  LossReport report_;
};

}  // namespace taldrum::bench

#endif  // TALDRUM_BENCH_LOSS_COUNTER_H_
