// libFuzzer target: decode_image_limited must turn any bytes into an image or an error text,
// within its memory allowance, without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = morla::decode_image_limited(std::span<const uint8_t>(data, size));
  if (r.ok()) {
    const auto& img = *r;
    const uint64_t expected = uint64_t{img.width} * img.height * img.bytes_per_pixel();
    if (img.width == 0 || img.height == 0 || img.width > morla::kDecodeMaxWidth ||
        img.height > morla::kDecodeMaxHeight || img.data.size() != expected)
      std::abort();
    if (expected < (1u << 22)) {
      const auto rgb = morla::to_rgb8(img);
      if (rgb.data.size() != uint64_t{img.width} * img.height * 3) std::abort();
    }
  } else if (r.error().rfind("Cannot read image: ", 0) != 0) {
    std::abort();
  }
  return 0;
}
