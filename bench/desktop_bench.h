// What desktop_bench needs of a toolkit beyond its window driver (desktop/window_driver.h).
#ifndef TALDRUM_BENCH_DESKTOP_BENCH_H_
#define TALDRUM_BENCH_DESKTOP_BENCH_H_

#include <cstdint>
#include <memory>

namespace taldrum::bench {

/// What the toolkit needs before its first window (Qt's application object); keep it until the
/// end. `argc` and `argv` go to the toolkit.
std::shared_ptr<void> StartToolkit(int& argc, char** argv);

/// Memory the process holds, in KiB, once freed memory has gone back where it can.
int64_t ResidentKiB();

}  // namespace taldrum::bench

#endif  // TALDRUM_BENCH_DESKTOP_BENCH_H_
