/*
 * Keeps an image's own colours and takes its alpha from the model mask, with 0 past the mask's
 * end.
 */
#include "inference/graphic_cutout.h"

#include "inference/codec.h"

namespace morla {

RgbaPixels process_logo_hybrid(const DecodedImage& image, const GrayMask& model_mask) {
  RgbaPixels out = to_rgba8(image);
  const size_t n = size_t{out.width} * out.height;
  for (size_t i = 0; i < n; ++i) {
    out.data[i * 4 + 3] = i < model_mask.data.size() ? model_mask.data[i] : 0;
  }
  return out;
}

}  // namespace morla
