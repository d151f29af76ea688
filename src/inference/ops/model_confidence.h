// How sure the model is, read from its mask (0 background .. 255 subject). The refinement of
// every mode works where the model is unsure and never overrules it where it is sure: measured on
// real cut-outs, the mask is right on about 98% of the pixels it puts at 224 or more, and the
// colour rules of the refinement were wrong far more often than that whenever they disagreed with
// a sure model.
#pragma once

#include <cstdint>

namespace morla {

// At or below: the model calls the pixel background (probability 0.38 or less).
inline constexpr uint8_t kModelBackground = 96;
// At or above: the model is sure of the subject (probability 0.88 or more).
inline constexpr uint8_t kModelSubject = 224;

}  // namespace morla
