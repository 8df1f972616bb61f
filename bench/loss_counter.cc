/*
 * Tallies stored benchmark messages against the run of sequence numbers that was sent. AddTree
 * reads the files in sorted path order and hands each to AddFile, which cuts it into lines for
 * AddLine to classify. The bitmap of seen numbers and the highest number per sender carry over
 * from file to file, so the order of files affects the out-of-order count.
 */
#include "bench/loss_counter.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bench/bench_message.h"

namespace taldrum::bench {

std::string LossReport::Summary() const {
  char text[400];
  std::snprintf(
      text, sizeof text,
      "expected=%llu delivered=%llu missing=%llu duplicates=%llu corrupt=%llu "
      "foreign=%llu misplaced=%llu out_of_order=%llu files=%llu fraction=%.6f",
      static_cast<unsigned long long>(expected), static_cast<unsigned long long>(delivered),
      static_cast<unsigned long long>(missing()), static_cast<unsigned long long>(duplicates),
      static_cast<unsigned long long>(corrupt), static_cast<unsigned long long>(foreign),
      static_cast<unsigned long long>(misplaced), static_cast<unsigned long long>(out_of_order),
      static_cast<unsigned long long>(files),
      fraction());
  return text;
}

LossCounter::LossCounter(uint64_t start, uint64_t count, bool sender_folders)
    : start_(start), sender_folders_(sender_folders), seen_(count, false) {
  report_.expected = count;
}

namespace {

bool PathNamesSender(std::string_view path, const std::string& sender) {
  const std::string with_dot = sender + ".";
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(begin, end - begin);
    if (part == sender || part.starts_with(with_dot)) return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

void LossCounter::AddLine(std::string_view path, std::string_view line) {
  const std::optional<LineInfo> info = ParseLine(line);
  if (!info) {
    ++report_.corrupt;
    return;
  }
  // Subtracting start_ avoids a sum that could overflow. With start 100 and count 10, 109 gives
  // index 9 and is accepted, while 110 is foreign and leaves the per-sender state untouched.
  if (info->seq < start_ || info->seq - start_ >= seen_.size()) {
    ++report_.foreign;
    return;
  }
  if (sender_folders_ && !PathNamesSender(path, info->source)) ++report_.misplaced;
  auto [last, first] = last_of_sender_.try_emplace(info->source, info->seq);
  if (!first) {
    if (info->seq < last->second) ++report_.out_of_order;
    // Keeps the maximum, so one late message doesn't lower the bar: 5, 7, 6, 6 from one sender
    // counts two out of order, and the second 6 is also a duplicate.
    last->second = std::max(last->second, info->seq);
  }
  const uint64_t index = info->seq - start_;
  if (seen_[index]) {
    ++report_.duplicates;
  } else {
    seen_[index] = true;
    ++report_.delivered;
  }
}

void LossCounter::AddFile(std::string_view path, std::string_view content) {
  ++report_.files;
  size_t begin = 0;
  while (begin < content.size()) {
    size_t end = content.find('\n', begin);
    const bool last = end == std::string_view::npos;
    if (last) end = content.size();
    std::string_view line = content.substr(begin, end - begin);
    // A line end is LF or CR LF; a last line without one was cut short by the writer.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (last) {
      ++report_.corrupt;
    } else {
      AddLine(path, line);
    }
    begin = end + 1;
  }
}

void LossCounter::AddTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes the per-sender order check
  // repeatable.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // The path is made relative so that folders above root can't match a sender, and generic to
    // get the '/' separators PathNamesSender splits at.
    AddFile(fs::relative(path, root).generic_string(), content);
  }
}

}  // namespace taldrum::bench
