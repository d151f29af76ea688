// Plain pixel buffers shared by every stage of the engine. All are row-major without padding;
// element y * width + x is pixel (x, y).
#pragma once

#include <cstdint>
#include <vector>

namespace morla {

// 8-bit single channel: 0 background .. 255 foreground.
struct GrayMask {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;  // width * height
};

// 8-bit RGB, 3 bytes per pixel.
struct RgbPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;  // width * height * 3
};

// 8-bit RGBA with straight (not premultiplied) alpha, 4 bytes per pixel.
struct RgbaPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;  // width * height * 4
};

// Booleans stored one byte each (0 or 1) so that rows can be scanned without bit twiddling.
struct BoolMask {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;  // width * height
};

struct FloatPlane {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> data;  // width * height
};

}  // namespace morla
