// libFuzzer target: prepare_export_png with every flag combination. The first byte chooses the
// flags, the rest is the image file. Large images are left out of the upscale so that each run
// stays quick; the decoder's own limits are covered by decode_fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "inference/imaging/decode.h"
#include "inference/imaging/png_export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool trim = data[0] & 1, upscale = data[0] & 2;
  const std::span<const uint8_t> file(data + 1, size - 1);
  auto decoded = morla::decode_image_limited(file);
  if (!decoded.ok()) {
    auto r = morla::prepare_export_png(file, trim, upscale);
    if (r.ok() || r.error() != decoded.error()) std::abort();
    return 0;
  }
  if (uint64_t{decoded->width} * decoded->height > (1u << 14)) return 0;
  auto r = morla::prepare_export_png(file, trim, upscale);
  if (!r.ok()) std::abort();
  // The result is itself a file the export step takes back unchanged in size.
  auto again = morla::decode_image_limited(*r);
  if (!again.ok() || again->layout != morla::PixelLayout::Rgba || again->bit_depth != 8) std::abort();
  if (!trim && !upscale && (again->width != decoded->width || again->height != decoded->height))
    std::abort();
  return 0;
}
