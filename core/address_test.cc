#include "core/address.h"

#include <gtest/gtest.h>

namespace taldrum {
namespace {

TEST(FormatIPv4Test, DottedDecimalWithoutLeadingZeros) {
  EXPECT_EQ(FormatIPv4(0xC0A80007), "192.168.0.7");
  EXPECT_EQ(FormatIPv4(0x00000000), "0.0.0.0");
  EXPECT_EQ(FormatIPv4(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(FormatIPv4(0x0A641409), "10.100.20.9");
}

}  // namespace
}  // namespace taldrum
