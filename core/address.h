// Sender addresses as the receiver shows them: the text that names a sender's files, its tab and
// its error-log lines.
#ifndef TALDRUM_CORE_ADDRESS_H_
#define TALDRUM_CORE_ADDRESS_H_

#include <cstdint>
#include <string>

namespace taldrum {

/// "a.b.c.d" for an IPv4 address in host byte order.
std::string FormatIPv4(uint32_t address);
/// The same, into `text`, which keeps its storage.
void FormatIPv4(uint32_t address, std::string& text);

}  // namespace taldrum

#endif  // TALDRUM_CORE_ADDRESS_H_
