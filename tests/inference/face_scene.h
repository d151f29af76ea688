// A portrait drawn in the colours that the face-parser-like test model (face_parser_512, see
// scripts/gen_test_models.py) maps to its classes, for the face cutout's tests.
#pragma once

#include <cstdint>

#include "inference/imaging/decode.h"
#include "pixel_grids.h"

namespace morla::testing {

inline constexpr uint8_t kSkin[3] = {255, 200, 160};   // 1, person
inline constexpr uint8_t kEye[3] = {255, 255, 255};    // 4, face locator
inline constexpr uint8_t kMouth[3] = {255, 0, 0};      // 12, face locator
inline constexpr uint8_t kHair[3] = {60, 30, 0};       // 17, person
inline constexpr uint8_t kHat[3] = {0, 128, 0};        // 18, person
inline constexpr uint8_t kWall[3] = {192, 192, 192};   // 15, background

inline DecodedImage decoded(const RgbPixels& rgb) {
  return DecodedImage{rgb.width, rgb.height, PixelLayout::Rgb, 8, rgb.data};
}

// Fills [x0, x1) x [y0, y1) with colour c.
inline void fill(RgbPixels& img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, const uint8_t* c) {
  fill_rgb(img, x0, y0, x1, y1, c[0], c[1], c[2]);
}

// A 160 x 200 portrait on a wall of colour `wall`: hair, a skin oval with two eyes and a mouth.
inline RgbPixels portrait(const uint8_t* wall = kWall) {
  RgbPixels img = solid_rgb(160, 200, wall[0], wall[1], wall[2]);
  fill(img, 50, 35, 110, 55, kHair);
  for (uint32_t y = 45; y < 140; ++y)
    for (uint32_t x = 45; x < 115; ++x) {
      const float dx = (static_cast<float>(x) - 80.0f) / 35.0f, dy = (static_cast<float>(y) - 92.0f) / 47.0f;
      if (dx * dx + dy * dy <= 1.0f) set_rgb(img, x, y, kSkin[0], kSkin[1], kSkin[2]);
    }
  fill(img, 62, 78, 72, 84, kEye);
  fill(img, 88, 78, 98, 84, kEye);
  fill(img, 72, 110, 88, 116, kMouth);
  return img;
}

}  // namespace morla::testing
