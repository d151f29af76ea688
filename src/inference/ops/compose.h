// Alpha composition: turns a model's foreground mask into the alpha channel of a result whose
// colour is the input image's own.
#pragma once

#include <cstdint>
#include <string_view>

#include "inference/core/image.h"

namespace morla {

// Level mapping of `compose_alpha`: a <= low gives 0, a >= high gives 255, in between
// 255 x ((a - low) / (high - low))^0.8 in 32-bit float (`powf`), rounded half away from zero.
// Mode "logo" uses low 8 and high 160; every other mode low 18 and high 220.
uint8_t level_alpha(uint8_t a, std::string_view removal_mode);

// Builds the result of the image's size: colour channels are the input's (already converted to
// 8-bit RGBA; its own alpha is not used), alpha is computed from `mask` (same size as the image).
//
// With `refine_edges` on and no garment print found (`print_found` false), the mask value is first
// raised to 0.95 x its grey closing (radius 8 in mode "logo" when `input_size` >= 1024, else 2);
// in mode "logo" near-white pixels (spread <= 15 and sum >= 570) are never raised. In mode "logo"
// with radius 8 a pixel also takes the value of the radius-24 closing when a pixel of nearly the
// same colour (squared distance <= 900) with mask value >= 96 lies on its row or column within
// 6 x radius pixels. The value then goes through `level_alpha`. The mode is compared byte for
// byte. Cannot fail.
RgbaPixels compose_alpha(const RgbaPixels& image, const GrayMask& mask, bool refine_edges,
                         std::string_view removal_mode, uint32_t input_size, bool print_found);

}  // namespace morla
