#include "bench/loopback.h"

#include <arpa/inet.h>

namespace taldrum::bench {

std::optional<uint32_t> LoopbackAddress(const std::string& text) {
  in_addr address{};
  // inet_pton takes only the four-part dotted form: no names, no "127.1" shorthands.
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  const uint32_t host = ntohl(address.s_addr);
  if ((host >> 24) != 127) return std::nullopt;
  return host;
}

}  // namespace taldrum::bench
