// Limited image decoding: every image that enters the engine passes through here.
//
// The format is recognised from the content only (PNG, JPEG, WebP); the file name plays no part.
// Sides above 20000 pixels are refused, and the pixel buffer is reserved against a 768 MiB
// allowance before anything is allocated, so a hostile header can never make the process reserve
// gigabytes. Orientation tags and colour profiles are ignored: pixels are used as stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"

namespace morla {

inline constexpr uint32_t kDecodeMaxWidth = 20000;
inline constexpr uint32_t kDecodeMaxHeight = 20000;
// Pixels plus the decoder's working memory must fit in this.
inline constexpr uint64_t kDecodeMemoryAllowance = 805'306'368;

enum class PixelLayout : uint8_t { Gray, GrayAlpha, Rgb, Rgba };

inline constexpr uint32_t channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Gray: return 1;
    case PixelLayout::GrayAlpha: return 2;
    case PixelLayout::Rgb: return 3;
    case PixelLayout::Rgba: return 4;
  }
  return 0;
}

// The pixels in the layout the file stores them. With bit_depth 16 every sample takes two bytes
// of `data` in the machine's byte order (read them through sample16()).
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb;
  uint8_t bit_depth = 8;  // 8 or 16
  std::vector<uint8_t> data;

  uint32_t channels() const { return channel_count(layout); }
  uint32_t bytes_per_pixel() const { return channels() * (bit_depth / 8u); }
  bool has_alpha() const { return layout == PixelLayout::GrayAlpha || layout == PixelLayout::Rgba; }
  // Sample `i` (counted in samples, not bytes) of a 16-bit image.
  uint16_t sample16(size_t i) const;
};

// The sides of an image, as its header gives them.
struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t pixels() const { return uint64_t{width} * height; }
};

// Reads the sides from the file's header with the codec library (PNG's IHDR, the JPEG frame
// header, WebP's features) without decoding any pixel. Fails as decode_image_limited fails on
// the same header, with the same "Cannot read image: {}" texts: an unknown format, a damaged or
// truncated header, a side of 0 or above the limits. A header that reads may still belong to a
// file that does not decode.
Result<ImageSize> read_image_size(std::span<const uint8_t> bytes);

// Decodes PNG (8/16-bit grey, grey+alpha, RGB, RGBA, palette), JPEG (grey, RGB, CMYK) and WebP
// (with or without alpha). Every failure is "Cannot read image: {}" with the codec's own text;
// a codec error never ends the process.
Result<DecodedImage> decode_image_limited(std::span<const uint8_t> bytes);

}  // namespace morla
