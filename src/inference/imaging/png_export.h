// PNG export: the 300-DPI RGBA PNG writer every result goes through, and the export step
// (trim to content, upscale for print) that runs before a result is written to disk.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "inference/core/image.h"

namespace morla {

// 11811 pixels per metre is 300 per inch.
inline constexpr uint32_t kPngPixelsPerMetre = 11811;

// Signature, IHDR (8-bit RGBA, no interlace), pHYs 11811 x 11811 per metre, the filtered
// scanlines as one zlib stream at level 6 in IDAT chunks, IEND; nothing else. Rows are filtered
// adaptively: Up, Sub, Average, Paeth tried in this order, the least sum of absolute signed
// bytes kept (later filter wins on equal sums, a zero sum stops the search).
// Failures: "Cannot create PNG: {}" (header), "Cannot encode PNG: {}" (image data).
Result<std::vector<uint8_t>> encode_png_300_dpi(const RgbaPixels& image);

// Decodes `png` (any image decode_image_limited accepts), converts it to 8-bit RGBA, trims it
// to its content with a margin when `trim_transparent` is set, upscales it for print when
// `upscale_for_print` is set (after the trim), and encodes it with encode_png_300_dpi.
Result<std::vector<uint8_t>> prepare_export_png(std::span<const uint8_t> png, bool trim_transparent,
                                                bool upscale_for_print);

// The steps of prepare_export_png, exposed for callers and tests.

// Margin for a content box whose longer side is `longer`: round(longer * 0.035f), 2..64.
uint32_t trim_margin(uint32_t longer);
// Crops to the box of pixels with alpha > 2 grown by the margin; unchanged when there is no
// such pixel or the grown box reaches all four borders.
RgbaPixels trim_to_content(RgbaPixels image);
// Size after the print upscale: longer side min(4 * L, 4096); unchanged when L is 0 or >= 4096.
void print_upscale_size(uint32_t width, uint32_t height, uint32_t& out_width, uint32_t& out_height);
// Premultiply (+127 rounding), Lanczos3 vertical then horizontal through 32-bit floats,
// un-premultiply; transparent pixels become (0, 0, 0, 0). Both steps take the image by value
// and hand it back unchanged without a copy when they leave it alone.
RgbaPixels upscale_for_print(RgbaPixels image);

}  // namespace morla
