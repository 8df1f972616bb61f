// Sender addresses as the receiver shows them: the text that names a sender's files, its tab and
// its error-log lines.
#ifndef TALDRUM_CORE_ADDRESS_H_
#define TALDRUM_CORE_ADDRESS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taldrum {

/// "a.b.c.d" for an IPv4 address in host byte order.
std::string FormatIPv4(uint32_t address);
/// The same, into `text`, which keeps its storage.
void FormatIPv4(uint32_t address, std::string& text);

/// An IPv6 address, or an IPv4 address in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), in
/// network byte order.
using IpAddress = std::array<uint8_t, 16>;
/// The IPv4-mapped form of an IPv4 address in host byte order.
IpAddress MappedIPv4(uint32_t address);

/// True for the IPv4-mapped form of an IPv4 address.
bool IsMappedIPv4(const IpAddress& address);

/// For maps keyed by sender address.
struct IpAddressHash {
  size_t operator()(const IpAddress& address) const;
};

/// The text that names a sender in its file names, its tab and error lines: an IPv4 address,
/// also in its IPv4-mapped form, dotted (so that IPv4 senders keep their files on a dual-stack
/// socket); an IPv6 address in its RFC 5952 form (lower case, the longest run of two or more zero
/// groups shortened to "::") with every ":" written as "-", since a ":" cannot stand in a Windows
/// file name and both platforms name files alike: "2001-db8--7".
std::string FormatSender(const IpAddress& address);
/// The same, into `text`, which keeps its storage.
void FormatSender(const IpAddress& address, std::string& text);

/// A block of addresses: those whose first `prefix` bits are those of `address`. An IPv4 block
/// is kept in the IPv4-mapped form, its prefix counted from the start of that form.
struct CidrBlock {
  IpAddress address{};
  int prefix = 0;  // 0 to 128
  bool operator==(const CidrBlock&) const = default;
};

/// Reads "192.0.2.0/24", "2001:db8::/32" or a single address ("198.51.100.9", "::1"). IPv4 is
/// four decimal numbers of 0 to 255 without leading zeros; IPv6 the RFC 4291 text form (groups of
/// 1 to 4 hex digits, one "::" at most, a dotted IPv4 tail allowed); the prefix a decimal number
/// up to 32 or 128. Bits beyond the prefix are ignored. nullopt for anything else, blanks
/// included.
std::optional<CidrBlock> ParseCidr(std::string_view text);

/// True when `address` lies in `block`.
bool Contains(const CidrBlock& block, const IpAddress& address);

/// The senders a listener takes messages and connections from.
class AllowedSenders {
 public:
  /// Everyone.
  AllowedSenders() = default;
  /// Only the addresses in `blocks`; none when `blocks` is empty.
  explicit AllowedSenders(std::vector<CidrBlock> blocks)
      : everyone_(false), blocks_(std::move(blocks)) {}

  bool everyone() const { return everyone_; }
  bool Allows(const IpAddress& address) const;
  bool Allows(uint32_t ipv4) const { return everyone_ || Allows(MappedIPv4(ipv4)); }

 private:
  bool everyone_ = true;
  std::vector<CidrBlock> blocks_;
};

}  // namespace taldrum

#endif  // TALDRUM_CORE_ADDRESS_H_
