// Fuzz target: the integer reader. Any bytes are read as a settings value; the result must agree
// with the rules read the plain way (std::from_chars on the digits), and a value that reads must
// read the same once written in decimal.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace {

std::optional<int32_t> Expected(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  int base = 10;
  if (value.starts_with("0x") || value.starts_with("0X")) {
    base = 16;
    value.remove_prefix(2);
  } else if (value.starts_with("$") || value.starts_with("x") || value.starts_with("X")) {
    base = 16;
    value.remove_prefix(1);
  }
  // from_chars takes no sign or prefix of its own, so the digits alone must make it up.
  if (value.empty() || value[0] == '-' || value[0] == '+') return std::nullopt;
  uint64_t n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n, base);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (base == 16) {
    if (n > 0xFFFFFFFFu) return std::nullopt;
    const uint32_t bits = static_cast<uint32_t>(n);
    return static_cast<int32_t>(negative ? 0u - bits : bits);
  }
  if (n > (negative ? 2147483648u : 2147483647u)) return std::nullopt;
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::optional<int32_t> read = taldrum::MemIniFile::ParseInteger(value);
  if (read != Expected(value)) {
    std::fprintf(stderr, "\"%.*s\" reads as %s\n", static_cast<int>(size), value.data(),
                 read ? std::to_string(*read).c_str() : "invalid");
    std::abort();
  }
  if (read && taldrum::MemIniFile::ParseInteger(std::to_string(*read)) != read) std::abort();
  return 0;
}
