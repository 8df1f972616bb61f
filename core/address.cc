#include "core/address.h"

namespace taldrum {

void FormatIPv4(uint32_t address, std::string& text) {
  // Digits into a buffer first, then one assignment: it runs for every datagram.
  char buffer[15];
  char* out = buffer;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned value = (address >> shift) & 0xFF;
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
    if (shift) *out++ = '.';
  }
  text.assign(buffer, static_cast<size_t>(out - buffer));
}

std::string FormatIPv4(uint32_t address) {
  std::string text;
  FormatIPv4(address, text);
  return text;
}

}  // namespace taldrum
