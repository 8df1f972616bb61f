/*
 * Turns sender addresses into text, reads text into address blocks and tests addresses against
 * those blocks. Both families share one 16-byte form, with IPv4 carried as ::ffff:a.b.c.d, so
 * matching and hashing need no case for the family. ParseCidr splits off the prefix and hands the
 * host part to the IPv4 or IPv6 parser; Contains then compares a block's leading bits with an
 * address, and AllowedSenders runs that test over its list. Text that doesn't parse gives nullopt,
 * not a partly read address.
 */
#include "core/address.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace taldrum {

void FormatIPv4(uint32_t address, std::string& text) {
  // Digits into a buffer first, then one assignment: it runs for every datagram.
  char buffer[15];
  char* out = buffer;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned value = (address >> shift) & 0xFF;
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    // Tests the value, not the tens digit, so inner zeros survive: 105 writes '1', then 105 / 10 %
    // 10 = '0', then '5', while 7 writes only '7'.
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

IpAddress MappedIPv4(uint32_t address) {
  IpAddress mapped{};
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  for (int i = 0; i < 4; ++i) mapped[12 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
  return mapped;
}

bool IsMappedIPv4(const IpAddress& address) {
  for (int i = 0; i < 10; ++i) {
    if (address[i] != 0) return false;
  }
  return address[10] == 0xFF && address[11] == 0xFF;
}

size_t IpAddressHash::operator()(const IpAddress& address) const {
  uint64_t high = 0;
  uint64_t low = 0;
  for (int i = 0; i < 8; ++i) {
    high = high << 8 | address[i];
    low = low << 8 | address[8 + i];
  }
  // Scaling the first half before the XOR keeps the halves from cancelling out; otherwise every
  // address with two equal halves would hash the same. Mapped IPv4 addresses have a zero first
  // half, so their hash rests on the second alone.
  return std::hash<uint64_t>()(high * 0x9E3779B97F4A7C15ULL ^ low);
}

void FormatSender(const IpAddress& address, std::string& text) {
  if (IsMappedIPv4(address)) {
    FormatIPv4(static_cast<uint32_t>(address[12]) << 24 | static_cast<uint32_t>(address[13]) << 16 |
                   static_cast<uint32_t>(address[14]) << 8 | address[15],
               text);
    return;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  // The longest run of zero groups, the first of equal ones; a single zero group stays.
  int best_start = -1;
  // Starting at 1 and asking for a strictly longer run does both jobs: a lone zero group never
  // qualifies, and a later run of equal length doesn't replace the first.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Eight groups of four digits and seven dashes make 39 characters at most.
  char buffer[40];
  char* out = buffer;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      *out++ = '-';
      *out++ = '-';
      // The loop's own ++i takes the last step past the run.
      i += best_length - 1;
      continue;
    }
    // The "--" already separates the group after the run. For 2001:db8::7 the run starts at 2 with
    // length 5, so group 7 gets no dash of its own and the text is "2001-db8--7".
    if (i > 0 && i != best_start + best_length) *out++ = '-';
    bool digits = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (groups[i] >> shift) & 0xF;
      // Skips leading zeros but not the last digit, so a zero group still writes "0".
      if (digit == 0 && !digits && shift > 0) continue;
      digits = true;
      *out++ = kHex[digit];
    }
  }
  text.assign(buffer, static_cast<size_t>(out - buffer));
}

std::string FormatSender(const IpAddress& address) {
  std::string text;
  FormatSender(address, text);
  return text;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number without leading zeros of at most `max`.
std::optional<unsigned> Decimal(std::string_view text, unsigned max) {
  // Three digits at most keep the value below 1000, so the sum cannot overflow before it is
  // compared with `max`.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all that is left, so a fifth number fails in Decimal on its dot.
    const size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<unsigned> value = Decimal(text.substr(0, dot), 255);
    if (!value) return std::nullopt;
    address = address << 8 | *value;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return address;
}

// Groups of up to four hex digits separated by ":", the last two groups possibly a dotted IPv4
// address; nullopt unless every byte is used and there are exactly `groups` 16-bit groups.
std::optional<std::vector<uint16_t>> ParseGroups(std::string_view text) {
  std::vector<uint16_t> groups;
  // Either side of "::" may be empty, so no text means no groups rather than an error.
  if (text.empty()) return groups;
  for (;;) {
    const size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      const std::optional<uint32_t> ipv4 = ParseIPv4(group);
      if (!ipv4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>(*ipv4 >> 16));
      groups.push_back(static_cast<uint16_t>(*ipv4 & 0xFFFF));
      return groups;
    }
    // An empty group comes from a stray colon; this also refuses a second "::", which ParseIPv6
    // leaves in the tail.
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      const int digit = HexValue(c);
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<uint16_t>(value));
    // Only bounds the work on long input. The exact count is ParseIPv6's to check, also because a
    // dotted tail returns above with two more groups.
    if (groups.size() > 8) return std::nullopt;
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

std::optional<IpAddress> ParseIPv6(std::string_view text) {
  const size_t gap = text.find("::");
  std::optional<std::vector<uint16_t>> head;
  std::optional<std::vector<uint16_t>> tail;
  if (gap == std::string_view::npos) {
    head = ParseGroups(text);
    if (!head || head->size() != 8) return std::nullopt;
    tail.emplace();
  } else {
    head = ParseGroups(text.substr(0, gap));
    tail = ParseGroups(text.substr(gap + 2));
    // "::" stands for one group of zeros at least; a dotted tail may only come last.
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    if (text.substr(0, gap).find('.') != std::string_view::npos) return std::nullopt;
  }
  // The zeros set here are the ones "::" stands for: head fills from the front, tail from the
  // back, and the groups between are not touched. "fe80::1:2" writes group 0, then groups 6 and 7.
  IpAddress address{};
  for (size_t i = 0; i < head->size(); ++i) {
    address[2 * i] = static_cast<uint8_t>((*head)[i] >> 8);
    address[2 * i + 1] = static_cast<uint8_t>((*head)[i]);
  }
  const size_t start = 8 - tail->size();
  for (size_t i = 0; i < tail->size(); ++i) {
    address[2 * (start + i)] = static_cast<uint8_t>((*tail)[i] >> 8);
    address[2 * (start + i) + 1] = static_cast<uint8_t>((*tail)[i]);
  }
  return address;
}

}  // namespace

std::optional<CidrBlock> ParseCidr(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view host = text.substr(0, slash);
  CidrBlock block;
  int max_prefix = 128;
  if (host.find(':') == std::string_view::npos) {
    const std::optional<uint32_t> ipv4 = ParseIPv4(host);
    if (!ipv4) return std::nullopt;
    block.address = MappedIPv4(*ipv4);
    max_prefix = 32;
  } else {
    const std::optional<IpAddress> ipv6 = ParseIPv6(host);
    if (!ipv6) return std::nullopt;
    block.address = *ipv6;
  }
  int prefix = max_prefix;
  if (slash != std::string_view::npos) {
    const std::optional<unsigned> value =
        Decimal(text.substr(slash + 1), static_cast<unsigned>(max_prefix));
    if (!value) return std::nullopt;
    prefix = static_cast<int>(*value);
  }
  block.prefix = prefix + (max_prefix == 32 ? 96 : 0);
  return block;
}

// Compares the whole bytes of the prefix first, then the bits left over in the next byte. Needs a
// prefix of 0 to 128.
bool Contains(const CidrBlock& block, const IpAddress& address) {
  const int whole = block.prefix / 8;
  if (!std::equal(block.address.begin(), block.address.begin() + whole, address.begin())) {
    return false;
  }
  const int bits = block.prefix % 8;
  // With a prefix of 128, `whole` is 16, one past the last byte; returning here keeps it from
  // being used as an index.
  if (bits == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
  return (block.address[whole] & mask) == (address[whole] & mask);
}

bool AllowedSenders::Allows(const IpAddress& address) const {
  return everyone_ || std::any_of(blocks_.begin(), blocks_.end(), [&](const CidrBlock& block) {
           return Contains(block, address);
         });
}

}  // namespace taldrum
