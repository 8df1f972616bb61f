// desktop_bench on Qt 6 (Linux).
#include <malloc.h>

#include <QApplication>
#include <fstream>
#include <string>

#include "bench/desktop_bench.h"

namespace taldrum::bench {

std::shared_ptr<void> StartToolkit(int& argc, char** argv) {
  return std::make_shared<QApplication>(argc, argv);
}

int64_t ResidentKiB() {
  // Glibc keeps freed blocks mapped, and they would still count as resident below.
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    5120 kB", stoll skips the blanks after the colon and stops before "kB",
    // giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

}  // namespace taldrum::bench
