// desktop_bench on Win32 (run under Wine on Linux).
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include "bench/desktop_bench.h"

namespace taldrum::bench {

std::shared_ptr<void> StartToolkit(int&, char**) { return nullptr; }

int64_t ResidentKiB() {
  ::HeapCompact(::GetProcessHeap(), 0);
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<int64_t>(counters.WorkingSetSize / 1024);
}

}  // namespace taldrum::bench
