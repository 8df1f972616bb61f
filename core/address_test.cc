/*
 * Checks address parsing, matching and formatting through tables of cases. Most addresses are
 * written as text and read by ParseCidr, so the matching and formatting tests also depend on the
 * parser; when several tests fail at once, look at ParseCidrTest first.
 */
#include "core/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace taldrum {
namespace {

// The last value covers zeros inside a number, which must stay: 100 and 20.
TEST(FormatIPv4Test, DottedDecimalWithoutLeadingZeros) {
  EXPECT_EQ(FormatIPv4(0xC0A80007), "192.168.0.7");
  EXPECT_EQ(FormatIPv4(0x00000000), "0.0.0.0");
  EXPECT_EQ(FormatIPv4(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(FormatIPv4(0x0A641409), "10.100.20.9");
}

// The address of an IPv4 or IPv6 text that must parse.
IpAddress Ip(std::string_view text) {
  const std::optional<CidrBlock> block = ParseCidr(text);
  EXPECT_TRUE(block.has_value()) << text;
  // Googletest's ASSERT macros can't be used in a function that returns a value, so a failed parse
  // is recorded above and the test goes on with the zero address.
  return block ? block->address : IpAddress{};
}

TEST(ParseCidrTest, AddressesAndBlocksOfBothFamilies) {
  struct Case {
    const char* text;
    const char* same_as;  // an equivalent text, parsed the same way; nullptr: none
    // Counted in the 128-bit form, so an IPv4 /24 is expected as 120.
    int prefix;
  };
  const Case valid[] = {
      {"192.0.2.7", "::ffff:192.0.2.7", 128},
      {"192.0.2.0/24", "::ffff:c000:200/120", 120},
      {"0.0.0.0/0", "::ffff:0:0/96", 96},
      {"255.255.255.255/32", nullptr, 128},
      {"2001:db8::/32", "2001:0db8:0:0:0:0:0:0/32", 32},
      {"::1", "0:0:0:0:0:0:0:1", 128},
      {"::", "0::0", 128},
      {"::/0", nullptr, 0},
      {"fe80::1:2", "FE80:0:0:0:0:0:1:2", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"::ffff:10.1.2.3/120", "10.1.2.3/24", 120},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
  };
  for (const Case& c : valid) {
    SCOPED_TRACE(c.text);
    const std::optional<CidrBlock> block = ParseCidr(c.text);
    // Must stop this test on failure, since the lines below dereference the block.
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->prefix, c.prefix);
    if (c.same_as) {
      // Compares the address and the prefix, including address bits beyond the prefix, so both
      // texts must spell the same host bits.
      EXPECT_EQ(block, ParseCidr(c.same_as));
    }
  }
  // Covers blanks, wrong counts, values out of range, leading zeros, stray or repeated colons, a
  // dotted part that isn't last, brackets and zone names.
  const char* const invalid[] = {
      "", " 192.0.2.7", "192.0.2.7 ", "192.0.2", "192.0.2.7.1", "192.0.2.256", "192.0.02.7",
      "192.0.2.7/", "192.0.2.7/33", "192.0.2.7/08", "192.0.2.7/-1", "192.0.2.7/2/4", "router7",
      "1.2.3.4a", ":", ":::", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::",
      "g::1", "::1/129", "1:2:3:4:5:6:7:8::", "1.2.3.4::", "::1.2.3.4:5", "::1.2.3", "[::1]",
      "::1%eth0", "1:2:3:4:5:6:7:1.2.3.4"};
  for (const char* text : invalid) EXPECT_EQ(ParseCidr(text), std::nullopt) << text;
}

TEST(AllowedSendersTest, AnAddressIsAllowedWhenOneBlockHoldsIt) {
  std::vector<CidrBlock> blocks;
  for (const char* text : {"192.0.2.0/24", "198.51.100.9", "2001:db8::/32", "10.0.0.0/9"}) {
    // Dereferenced without a check: a text added to this list must be one ParseCidr accepts.
    blocks.push_back(*ParseCidr(text));
  }
  const AllowedSenders allowed(blocks);
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"192.0.2.0", true},     {"192.0.2.255", true},   {"192.0.3.0", false},
      {"198.51.100.9", true},  {"198.51.100.8", false}, {"10.127.255.255", true},
      {"10.128.0.0", false},   {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      {"::ffff:192.0.2.1", true},  // IPv4 as a dual-stack socket reports it
      {"::c000:201", false},       // the same bits, but not an IPv4 sender
  };
  for (const Case& c : cases) EXPECT_EQ(allowed.Allows(Ip(c.address)), c.allowed) << c.address;
  EXPECT_TRUE(allowed.Allows(0xC0000207u));  // 192.0.2.7 in host byte order
  EXPECT_FALSE(allowed.Allows(0xC0000307u));
  EXPECT_TRUE(AllowedSenders().Allows(0xC0000307u));
  // An empty list admits no one, unlike the default object above, which admits everyone.
  EXPECT_FALSE(AllowedSenders(std::vector<CidrBlock>{}).Allows(0xC0000207u));
}

TEST(FormatSenderTest, DottedIPv4AndShortestIPv6WithDashesForColons) {
  struct Case {
    const char* address;
    const char* text;
  };
  const Case cases[] = {
      {"::ffff:192.168.0.7", "192.168.0.7"},  // IPv4 on a dual-stack socket keeps its files
      {"192.0.2.255", "192.0.2.255"},
      {"::1", "--1"},
      {"::", "--"},
      {"2001:DB8:0:0:0:0:0:7", "2001-db8--7"},
      {"2001:db8:0:1:0:0:0:1", "2001-db8-0-1--1"},      // one zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001-db8--1-0-0-1"},    // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001-0-0-1--1"},          // the longest run
      {"fe80::", "fe80--"},
      {"1:2:3:4:5:6:7:8", "1-2-3-4-5-6-7-8"},
      {"0:0:0:0:0:ffff:0:0", "0.0.0.0"},
      {"::ffff:0:1:2", "--ffff-0-1-2"},                 // not mapped: a group too many
      {"::c000:201", "--c000-201"},                     // IPv4-compatible is not IPv4
      {"abcd:ef01:0023:0456:7890:0:0:0", "abcd-ef01-23-456-7890--"},
  };
  // The input is parsed first, so capitals and leading zeros in it can't reach the output.
  for (const Case& c : cases) EXPECT_EQ(FormatSender(Ip(c.address)), c.text) << c.address;
}

}  // namespace
}  // namespace taldrum
