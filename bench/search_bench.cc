// taldrum_search_bench: how fast the window's search reads stored message files, beside
// `grep -rF` on the same files.
//
//   taldrum_search_bench [FOLDER [MB]]     (default: /tmp/taldrum-search-bench, 1024)
//
// Makes FOLDER, once, as the shipped pattern %\yyyymmdd'.log' would: 100 senders, 30 days, MB
// megabytes of syslog lines in all. Then, with the files in the page cache, times on one core a
// search of every file for a text that occurs in one line of 10000 (with letter case, then
// without), and grep -rF (-rFi) for the same text, each the best of three.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/message_search.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kNeedle[] = "port Gi1/0/12 changed";
constexpr int kSenders = 100;
constexpr int kDays = 30;

void MakeFiles(const std::string& folder, long long total_bytes) {
  const long long per_file = total_bytes / (kSenders * kDays);
  unsigned state = 1;
  long long line = 0;  // over all files, so that one line in 10000 holds the text
  const auto next = [&state] { return state = state * 1103515245u + 12345u; };
  for (int s = 0; s < kSenders; ++s) {
    const std::string host = "10.20." + std::to_string(s / 10) + "." + std::to_string(s % 10 + 1);
    fs::create_directories(folder + host);
    for (int d = 1; d <= kDays; ++d) {
      char name[32];
      std::snprintf(name, sizeof name, "/202611%02d.log", d);
      std::string text;
      text.reserve(per_file + 256);
      while (static_cast<long long>(text.size()) < per_file) {
        char buffer[256];
        const unsigned r = next();
        if (++line % 10000 == 0) {
          std::snprintf(buffer, sizeof buffer,
                        "<189>%u: %s: %%LINK-3-UPDOWN: Interface %s state to down\r\n", r % 100000,
                        host.c_str(), kNeedle);
        } else {
          std::snprintf(buffer, sizeof buffer,
                        "<190>%u: Nov %2d %02u:%02u:%02u.%03u: %%SEC-6-IPACCESSLOGP: list 101 "
                        "permitted tcp 10.1.%u.%u(%u) -> 10.2.0.%u(443), %u packets\r\n",
                        r % 100000, d, r % 24, r / 7 % 60, r / 11 % 60, r % 1000, r / 13 % 256,
                        r / 17 % 256, 1024 + r % 60000, r / 19 % 256, r % 9 + 1);
        }
        text += buffer;
      }
      std::ofstream(folder + host + name, std::ios::binary) << text;
    }
  }
}

double Best(int runs, const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "/tmp/taldrum-search-bench";
  if (folder.back() != '/') folder += '/';
  const long long megabytes = argc > 2 ? std::atoll(argv[2]) : 1024;
  if (!fs::exists(folder)) {
    std::fprintf(stderr, "making %lld MB of message files in %s ...\n", megabytes, folder.c_str());
    MakeFiles(folder, megabytes * 1000 * 1000);
  }
  const taldrum::FileNameShape shape("%\\yyyymmdd'.log'", {});
  const std::atomic<bool> stop{false};
  uint64_t bytes = 0;
  size_t files = 0;
  size_t hits = 0;
  const auto search = [&](bool match_case) {
    taldrum::LineScanner scanner(kNeedle, match_case);
    const std::vector<taldrum::StoredFile> all = taldrum::ListMessageFiles(folder, shape);
    hits = 0;
    bytes = 0;
    files = all.size();
    for (const taldrum::StoredFile& file : taldrum::SelectFiles(all, shape, {})) {
      std::atomic<uint64_t> read{0};
      scanner.ScanFile(
          file.path, [&](uint64_t, std::string_view) { return ++hits, true; }, stop, &read);
      bytes += read;
    }
  };
  search(true);  // into the page cache
  const double with_case = Best(3, [&] { search(true); });
  const size_t hits_with_case = hits;
  const double without_case = Best(3, [&] { search(false); });
  const std::string grep = "LC_ALL=C grep -rF";
  const auto run_grep = [&](const std::string& flags) {
    const std::string command = grep + flags + " -- '" + kNeedle + "' '" + folder + "' >/dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "%s failed\n", command.c_str());
  };
  const double grep_case = Best(3, [&] { run_grep(""); });
  const double grep_no_case = Best(3, [&] { run_grep("i"); });
  const double gb = static_cast<double>(bytes) / 1e9;
  std::printf("%zu files, %.3f GB, %zu matching lines\n", files, gb, hits_with_case);
  std::printf("| | Taldrum's search | grep -rF |\n|---|---|---|\n");
  std::printf("| letter case counts | %.2f s (%.2f GB/s) | %.2f s (%.2f GB/s) |\n", with_case,
              gb / with_case, grep_case, gb / grep_case);
  std::printf("| letter case does not count | %.2f s (%.2f GB/s) | %.2f s (%.2f GB/s), -i |\n",
              without_case, gb / without_case, grep_no_case, gb / grep_no_case);
  return 0;
}
