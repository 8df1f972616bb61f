// Fuzz target: the allowed_senders entry reader and the sender names. Any bytes are read as an
// entry; a block that reads must hold its own address, and must read the same once written out in
// the full IPv6 form; the sender name of its address must read back as that address.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<taldrum::CidrBlock> block = taldrum::ParseCidr(text);
  if (!block) return 0;
  if (block->prefix < 0 || block->prefix > 128 || !taldrum::Contains(*block, block->address)) {
    std::fprintf(stderr, "bad block from \"%.*s\"\n", static_cast<int>(size), text.data());
    std::abort();
  }
  for (char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                         (c >= 'A' && c <= 'F') || c == ':' || c == '.' || c == '/';
    if (!allowed) std::abort();
  }
  std::string full;
  for (size_t i = 0; i < 16; i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, "%s%x", i ? ":" : "",
                  static_cast<unsigned>(block->address[i] << 8 | block->address[i + 1]));
    full += group;
  }
  full += "/" + std::to_string(block->prefix);
  if (taldrum::ParseCidr(full) != block) {
    std::fprintf(stderr, "\"%.*s\" and \"%s\" differ\n", static_cast<int>(size), text.data(),
                 full.c_str());
    std::abort();
  }
  // A sender's name reads back as its address, with ":" in place of "-".
  std::string name = taldrum::FormatSender(block->address);
  for (char& c : name) {
    if (c == '-') c = ':';
  }
  const std::optional<taldrum::CidrBlock> named = taldrum::ParseCidr(name);
  if (!named || named->address != block->address) {
    std::fprintf(stderr, "sender name \"%s\" does not read back\n", name.c_str());
    std::abort();
  }
  return 0;
}
