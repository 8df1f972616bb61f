// taldrum_losscount: checks what a receiver stored of one taldrum_loadgen run.
//
//   taldrum_losscount --count N [--start-seq 0] [--sender-folders] [--in-order] DIR
//
// Reads every file below DIR, checks every line against the message its number stands for, and
// prints one line: expected, delivered, missing, duplicates, corrupt, foreign, misplaced,
// out_of_order, files, fraction. Exits 0 when every message is there exactly once and nothing
// else is (with --in-order: also in increasing numbers per sender); 1 otherwise; 2 on a usage
// error.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/loss_counter.h"

namespace {

[[noreturn]] void Usage(const std::string& text) {
  std::fprintf(stderr,
               "taldrum_losscount: %s\n"
               "usage: taldrum_losscount --count N [--start-seq S] [--sender-folders] [--in-order]\n"
               "                         DIR\n",
               text.c_str());
  std::exit(2);
}

uint64_t Number(const std::string& name, const char* value) {
  if (!value) Usage(name + " wants a value");
  char* end = nullptr;
  const unsigned long long n = std::strtoull(value, &end, 10);
  if (!*value || *end || value[0] == '-') Usage(name + " wants a whole number");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = 0;
  uint64_t start = 0;
  bool have_count = false;
  bool sender_folders = false;
  bool in_order = false;
  std::string root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--count") {
      count = Number(arg, i + 1 < argc ? argv[++i] : nullptr);
      have_count = true;
    } else if (arg == "--start-seq") {
      start = Number(arg, i + 1 < argc ? argv[++i] : nullptr);
    } else if (arg == "--sender-folders") {
      sender_folders = true;
    } else if (arg == "--in-order") {
      in_order = true;
    } else if (arg.starts_with("--")) {
      Usage("unknown option " + arg);
    } else if (root.empty()) {
      root = arg;
    } else {
      Usage("one folder only");
    }
  }
  if (!have_count) Usage("--count is needed");
  if (root.empty()) Usage("which folder?");
  if (count > (uint64_t{1} << 32)) Usage("--count too large");

  taldrum::bench::LossCounter counter(start, count, sender_folders);
  try {
    counter.AddTree(root);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "taldrum_losscount: %s\n", error.what());
    return 2;
  }
  const taldrum::bench::LossReport& report = counter.Report();
  std::printf("%s\n", report.Summary().c_str());
  const bool clean = report.missing() == 0 && report.duplicates == 0 && report.corrupt == 0 &&
                     report.foreign == 0 && report.misplaced == 0 &&
                     (!in_order || report.out_of_order == 0);
  return clean ? 0 : 1;
}
