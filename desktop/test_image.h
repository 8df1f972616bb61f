// An image of a window as the tests see it, and a PNG writer for screenshots, without any toolkit.
#ifndef TALDRUM_DESKTOP_TEST_IMAGE_H_
#define TALDRUM_DESKTOP_TEST_IMAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace taldrum::testing {

/// A colour as 0xRRGGBB.
using Rgb = uint32_t;
constexpr Rgb MakeRgb(int red, int green, int blue) {
  return static_cast<Rgb>((red << 16) | (green << 8) | blue);
}

/// Pixels, top row first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  Rgb at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
  /// True when every pixel of [left, right) x [top, bottom) has `color`.
  bool Plain(int left, int top, int right, int bottom, Rgb color) const;
  /// How many pixels of the image have `color`.
  int Count(Rgb color) const;
  Image Part(int left, int top, int right, int bottom) const;
  bool operator==(const Image&) const = default;
};

/// The image as a PNG file (8-bit RGB, no filter, deflated with fixed codes); false when it
/// cannot be written.
bool SavePng(const Image& image, const std::string& path);

/// Where the window tests' screenshots go: the folder named by TALDRUM_SCREENSHOTS (so that
/// `TALDRUM_SCREENSHOTS=docs` regenerates the README's), else beside the test executable.
std::string ScreenshotPath(const std::string& name);

}  // namespace taldrum::testing

#endif  // TALDRUM_DESKTOP_TEST_IMAGE_H_
