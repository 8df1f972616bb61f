/*
 * Gives window tests pixel checks on an image and writes it as a PNG without an image library.
 * SavePng flattens the pixels into rows with a filter byte, has Deflater compress them, adds the
 * zlib header and the Adler-32 checksum, and wraps the result in chunks. Deflater appends bits to
 * its own buffer and does not reset it, so each stream needs a new object.
 */
#include "desktop/test_image.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include "core/crc32.h"
#include "core/platform.h"

namespace taldrum::testing {

namespace {

void PutBig32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The length counts the data alone, while the checksum covers the type and the data, as PNG
// requires.
void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutBig32(out, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  PutBig32(out, Crc32(0, body));
}

}  // namespace

// An empty rectangle counts as plain. Like Part, it does no clipping, so the bounds must lie
// inside the image.
bool Image::Plain(int left, int top, int right, int bottom, Rgb color) const {
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      if (at(x, y) != color) return false;
    }
  }
  return true;
}

int Image::Count(Rgb color) const {
  return static_cast<int>(std::count(pixels.begin(), pixels.end(), color));
}

Image Image::Part(int left, int top, int right, int bottom) const {
  Image part{right - left, bottom - top, {}};
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) part.pixels.push_back(at(x, y));
  }
  return part;
}

// Deflate with the fixed Huffman codes and one kind of match: a run that repeats the pixel
// before it, or the row above it, which is most of a screenshot.
class Deflater {
 public:
  std::string Compress(const std::string& data, size_t row_bytes) {
    Put(1, 1);  // the last block
    Put(1, 2);  // fixed Huffman codes
    size_t i = 0;
    while (i < data.size()) {
      size_t best_length = 0;
      size_t best_distance = 0;
      // Distance 3 is the previous pixel, as each takes three bytes; row_bytes is the same place
      // one row up, filter byte included.
      for (size_t distance : {size_t{3}, row_bytes}) {
        if (distance == 0 || distance > i || distance > 32768) continue;
        size_t length = 0;
        // The match may run past its own distance: nine equal bytes at distance 3 repeat bytes
        // that the match itself produces.
        while (length < 258 && i + length < data.size() &&
               data[i + length] == data[i + length - distance]) {
          ++length;
        }
        if (length > best_length) {
          best_length = length;
          best_distance = distance;
        }
      }
      // Three bytes is the shortest match that deflate can express.
      if (best_length >= 3) {
        PutMatch(static_cast<int>(best_length), static_cast<int>(best_distance));
        i += best_length;
      } else {
        // Through unsigned char, or bytes from 0x80 up could become negative symbols.
        PutSymbol(static_cast<unsigned char>(data[i++]));
      }
    }
    PutSymbol(256);  // end of block
    // The last byte goes out with its unused high bits zero.
    if (count_ > 0) out_ += static_cast<char>(bits_);
    return out_;
  }

 private:
  void Put(uint32_t value, int count) {  // least significant bit first
    for (int b = 0; b < count; ++b) {
      bits_ |= ((value >> b) & 1) << count_;
      if (++count_ == 8) {
        out_ += static_cast<char>(bits_);
        bits_ = 0;
        count_ = 0;
      }
    }
  }
  void PutCode(uint32_t code, int length) {  // Huffman codes go most significant bit first
    for (int b = length - 1; b >= 0; --b) Put((code >> b) & 1, 1);
  }
  // Literals are 0 to 255, 256 ends the block and 257 to 285 are match lengths. Byte 200 becomes
  // 0x190 + 56 = 0x1C8 in nine bits.
  void PutSymbol(int symbol) {
    if (symbol < 144) {
      PutCode(0x30 + symbol, 8);
    } else if (symbol < 256) {
      PutCode(0x190 + (symbol - 144), 9);
    } else if (symbol < 280) {
      PutCode(symbol - 256, 7);
    } else {
      PutCode(0xC0 + (symbol - 280), 8);
    }
  }
  // Takes lengths 3 to 258 and distances 1 to 32768. Length 20 falls to base 19 at code 12: symbol
  // 269, then the remainder 1 in two bits. Distance 301 falls to base 257 at code 16, then 44 in
  // seven bits.
  void PutMatch(int length, int distance) {
    static const int kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int kDistanceBase[] = {1,    2,    3,    4,    5,    7,     9,     13,
                                        17,   25,   33,   49,   65,   97,    129,   193,
                                        257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                        4097, 6145, 8193, 12289, 16385, 24577};
    static const int kDistanceExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    int code = 28;
    while (kLengthBase[code] > length) --code;
    PutSymbol(257 + code);
    Put(static_cast<uint32_t>(length - kLengthBase[code]), kLengthExtra[code]);
    int d = 29;
    while (kDistanceBase[d] > distance) --d;
    PutCode(static_cast<uint32_t>(d), 5);
    Put(static_cast<uint32_t>(distance - kDistanceBase[d]), kDistanceExtra[d]);
  }

  std::string out_;
  uint32_t bits_ = 0;
  int count_ = 0;
};

bool SavePng(const Image& image, const std::string& path) {
  // The rows, each after its filter byte (0: none), wrapped in zlib with stored deflate blocks.
  std::string raw;
  raw.reserve(static_cast<size_t>(image.height) * (1 + 3 * static_cast<size_t>(image.width)));
  for (int y = 0; y < image.height; ++y) {
    raw += '\0';
    for (int x = 0; x < image.width; ++x) {
      const Rgb pixel = image.at(x, y);
      raw += static_cast<char>((pixel >> 16) & 0xFF);
      raw += static_cast<char>((pixel >> 8) & 0xFF);
      raw += static_cast<char>(pixel & 0xFF);
    }
  }
  std::string zlib = "\x78\x01" + Deflater().Compress(raw, 1 + 3 * static_cast<size_t>(image.width));
  uint32_t a = 1, b = 0;  // Adler-32 of the raw rows
  for (unsigned char c : raw) {
    // Reducing at each byte keeps both sums below 65521, so they cannot overflow and b fits the
    // upper 16 bits.
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  PutBig32(zlib, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutBig32(header, static_cast<uint32_t>(image.width));
  PutBig32(header, static_cast<uint32_t>(image.height));
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", zlib);
  PutChunk(png, "IEND", "");
  std::ofstream out(path, std::ios::binary);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

std::string ScreenshotPath(const std::string& name) {
  const char* folder = std::getenv("TALDRUM_SCREENSHOTS");
  // A variable that is set but empty counts as unset.
  if (folder != nullptr && *folder != '\0') return std::string(folder) + kPathDelimiter + name;
  return ExecutableDirectory() + name;
}

}  // namespace taldrum::testing
