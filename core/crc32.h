// CRC-32 (the polynomial of zlib, PNG and Ethernet), for records that must show when they were cut
// or damaged.
#ifndef TALDRUM_CORE_CRC32_H_
#define TALDRUM_CORE_CRC32_H_

#include <cstdint>
#include <string_view>

namespace taldrum {

/// The CRC-32 of `data`; `crc` the CRC of what came before it, so that a long text can be taken in
/// parts.
uint32_t Crc32(uint32_t crc, std::string_view data);

}  // namespace taldrum

#endif  // TALDRUM_CORE_CRC32_H_
