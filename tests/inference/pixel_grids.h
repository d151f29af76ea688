// Small images drawn as text for the engine's tests: one string per row, one character per pixel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inference/core/image.h"

namespace morla::testing {

// '#' is 255, '.' is 0, any other character its digit value times 28 ('1' = 28 .. '9' = 252).
inline GrayMask gray_grid(const std::vector<std::string>& rows) {
  GrayMask m;
  m.height = static_cast<uint32_t>(rows.size());
  // The first row sets the width, so all rows must have the same length: a shorter or longer one
  // would shift every pixel after it. An empty list gives a 0 x 0 mask.
  m.width = rows.empty() ? 0 : static_cast<uint32_t>(rows[0].size());
  for (const std::string& row : rows) {
    for (char c : row) {
      // For example '3' becomes 84. '0' becomes 0, the same as '.'.
      m.data.push_back(c == '#' ? 255 : c == '.' ? 0 : static_cast<uint8_t>((c - '0') * 28));
    }
  }
  return m;
}

// Turns a mask back into text for comparison with literal rows. Only 0 and 255 survive the round
// trip: a '5' drawn with gray_grid is stored as 140 and comes back as '?'.
inline std::vector<std::string> gray_rows(const GrayMask& m) {
  std::vector<std::string> rows;
  for (uint32_t y = 0; y < m.height; ++y) {
    std::string row;
    for (uint32_t x = 0; x < m.width; ++x) {
      const uint8_t v = m.data[size_t{y} * m.width + x];
      row += v == 255 ? '#' : v == 0 ? '.' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

// '#' set, anything else clear.
inline BoolMask bool_grid(const std::vector<std::string>& rows) {
  BoolMask m;
  m.height = static_cast<uint32_t>(rows.size());
  m.width = rows.empty() ? 0 : static_cast<uint32_t>(rows[0].size());
  for (const std::string& row : rows) {
    for (char c : row) m.data.push_back(c == '#' ? 1 : 0);
  }
  return m;
}

inline std::vector<std::string> bool_rows(const BoolMask& m) {
  std::vector<std::string> rows;
  for (uint32_t y = 0; y < m.height; ++y) {
    std::string row;
    // Tests for nonzero rather than for 1, so a mask that marks set pixels with another value
    // prints the same.
    for (uint32_t x = 0; x < m.width; ++x) row += m.data[size_t{y} * m.width + x] ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

// An RGBA image from rows: '#' is an opaque pixel of colour `fg`, '.' a transparent one that
// keeps colour `bg`, 'o' a pixel of alpha 23 (just not opaque) and colour `fg`.
inline RgbaPixels alpha_grid(const std::vector<std::string>& rows, uint8_t fg = 200,
                             uint8_t bg = 10) {
  RgbaPixels img;
  img.height = static_cast<uint32_t>(rows.size());
  img.width = rows.empty() ? 0 : static_cast<uint32_t>(rows[0].size());
  for (const std::string& row : rows) {
    for (char c : row) {
      const uint8_t v = c == '.' ? bg : fg;
      const uint8_t a = c == '#' ? 255 : c == 'o' ? 23 : 0;
      img.data.insert(img.data.end(), {v, v, v, a});
    }
  }
  return img;
}

// '#' where alpha >= 24, 'o' for alpha 1 .. 23, '.' for 0.
inline std::vector<std::string> alpha_rows(const RgbaPixels& img) {
  std::vector<std::string> rows;
  for (uint32_t y = 0; y < img.height; ++y) {
    std::string row;
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t a = img.data[(size_t{y} * img.width + x) * 4 + 3];
      // The larger threshold has to come first, since an alpha of 24 or more would also pass the
      // test for a nonzero one.
      row += a >= 24 ? '#' : a > 0 ? 'o' : '.';
    }
    rows.push_back(row);
  }
  return rows;
}

// Appends one triple per pixel in row order; a zero width or height leaves the data empty.
inline RgbPixels solid_rgb(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  RgbPixels img{w, h, {}};
  img.data.reserve(size_t{w} * h * 3);
  for (size_t i = 0; i < size_t{w} * h; ++i) img.data.insert(img.data.end(), {r, g, b});
  return img;
}

// Coordinates are not checked, so x must be below the width and y below the height. In an image 5
// wide, pixel (4, 3) starts at byte (3 * 5 + 4) * 3 = 57.
inline void set_rgb(RgbPixels& img, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = img.data.data() + (size_t{y} * img.width + x) * 3;
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

// The upper bounds are exclusive: x0 = 2 and x1 = 5 paint columns 2, 3 and 4, and equal bounds
// paint nothing.
inline void fill_rgb(RgbPixels& img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t r,
                     uint8_t g, uint8_t b) {
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) set_rgb(img, x, y, r, g, b);
  }
}

inline RgbaPixels rgba_of(const RgbPixels& rgb, uint8_t alpha) {
  RgbaPixels out{rgb.width, rgb.height, {}};
  out.data.reserve(rgb.data.size() / 3 * 4);
  // Steps by whole pixels, so the source must hold complete triples.
  for (size_t i = 0; i < rgb.data.size(); i += 3) {
    out.data.insert(out.data.end(), {rgb.data[i], rgb.data[i + 1], rgb.data[i + 2], alpha});
  }
  return out;
}

// Writes only the fourth byte of each pixel, so colours stay even where alpha becomes 0. Bounds
// are half-open, as in fill_rgb.
inline void fill_alpha(RgbaPixels& img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                       uint8_t a) {
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) img.data[(size_t{y} * img.width + x) * 4 + 3] = a;
  }
}

// Gives the exact alpha, where alpha_rows shows only its class.
inline uint8_t alpha_at(const RgbaPixels& img, uint32_t x, uint32_t y) {
  return img.data[(size_t{y} * img.width + x) * 4 + 3];
}

}  // namespace morla::testing
