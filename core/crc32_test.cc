#include "core/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace taldrum {
namespace {

// The definition, one bit at a time, to hold the table-driven form against.
uint32_t BitwiseCrc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

TEST(Crc32Test, KnownValues) {
  struct Case {
    const char* name;
    std::string data;
    uint32_t crc;
  };
  const Case cases[] = {
      {"nothing", "", 0},
      {"the check string", "123456789", 0xCBF43926u},
      {"a sentence", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc32(0, c.data), c.crc) << c.name;
}

// Every length and starting offset around the eight-byte steps, whole and taken in two parts
// split anywhere, gives the definition's value.
TEST(Crc32Test, EveryLengthOffsetAndSplitMatchesTheDefinition) {
  std::string bytes;
  for (int i = 0; i < 80; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; offset + length <= bytes.size(); ++length) {
      const std::string_view data = std::string_view(bytes).substr(offset, length);
      const uint32_t expected = BitwiseCrc32(data);
      ASSERT_EQ(Crc32(0, data), expected) << offset << " " << length;
      for (size_t split = 0; split <= length; ++split) {
        ASSERT_EQ(Crc32(Crc32(0, data.substr(0, split)), data.substr(split)), expected)
            << offset << " " << length << " " << split;
      }
    }
  }
}

}  // namespace
}  // namespace taldrum
