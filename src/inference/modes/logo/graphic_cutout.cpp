#include "inference/modes/logo/graphic_cutout.h"

#include <utility>

#include "inference/imaging/codec.h"
#include "inference/modes/logo/graphic_stages.h"

namespace morla {

RgbaPixels process_logo_hybrid(const DecodedImage& image, GrayMask model_mask) {
  RgbPixels colours;
  colours.width = image.width;
  colours.height = image.height;
  if (size_t{image.width} * image.height != 0) colours = to_rgb8(image);
  return process_logo_hybrid(std::move(colours), std::move(model_mask));
}

RgbaPixels process_logo_hybrid(RgbPixels colours, GrayMask model_mask) {
  if (size_t{colours.width} * colours.height == 0) {
    RgbaPixels empty;
    empty.width = colours.width;
    empty.height = colours.height;
    return empty;
  }
  // Every plane is released as soon as its last reader is done, which keeps the peak memory of
  // large images down.
  GraphicPlanes planes = build_graphic_planes(std::move(colours), std::move(model_mask));
  suppress_warm_regions(planes);
  recycle(planes.warm_smooth_mask);
  recycle(planes.warm_mask);
  recycle(planes.red_guard);
  restore_enclosed_details(planes);
  recycle(planes.saturation);
  recycle(planes.hue);
  recycle(planes.texture_mask);
  fit_edges_to_colour(planes);
  // From here on only the colour planes, luma and alpha are read.
  recycle(planes.model_subject);
  recycle(planes.local_red);
  recycle(planes.local_green);
  recycle(planes.local_blue);
  sticker_fill(planes.alpha, planes.red, planes.green, planes.blue, planes.luma);
  recycle(planes.luma);
  remove_small_pieces(planes.alpha, planes.min_alpha_region);
  drop_border_fragments(planes.alpha);
  substrate_strip(planes.alpha, planes.red, planes.green, planes.blue);
  shadow_strip(planes.alpha, planes.red, planes.green, planes.blue, planes.global_background);
  // Whatever the stages made of it, the background the model is sure of stays transparent.
  each_pixel(planes.alpha.data.size(), [&](size_t i) {
    if (planes.model_background.data[i]) planes.alpha.data[i] = 0.0f;
  });
  recycle(planes.model_background);
  return finish_colours(planes);
}

}  // namespace morla
