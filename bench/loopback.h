// The one check that keeps the benchmark's traffic on this machine.
#ifndef TALDRUM_BENCH_LOOPBACK_H_
#define TALDRUM_BENCH_LOOPBACK_H_

#include <cstdint>
#include <optional>
#include <string>

namespace taldrum::bench {

/// The address (host byte order) when `text` is a dotted IPv4 address in 127.0.0.0/8; nullopt
/// for anything else, names included.
std::optional<uint32_t> LoopbackAddress(const std::string& text);

}  // namespace taldrum::bench

#endif  // TALDRUM_BENCH_LOOPBACK_H_
