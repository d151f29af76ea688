// General-mode refinement: the chain that cleans the composed result of the removal mode
// "general" in place. Every colour test reads the input image C (8-bit RGB), never the result.
// A cleared pixel is (0, 0, 0, 0), colour and alpha.
//
// The chain works where the model is unsure and leaves alone what it is sure of. The model mask
// M (of the image's size) says how sure it is (ops/model_confidence.h):
// - M <= kModelBackground: the model calls the pixel background. It ends transparent, whatever
//   the closing of the composition made of it, and only such pixels may be flooded by stage A.
// - M >= kModelSubject: the model is sure of the subject. No stage clears such a pixel, and a
//   connected part of which at least half is such pixels is kept whole by every stage.
#pragma once

#include "inference/core/image.h"
#include "inference/ops/model_confidence.h"

namespace morla {

// Stage A: when the four corners agree on a colour (`corner_background`), clears every pixel that
// passes the background test and is 8-connected to a passing border pixel through passing pixels.
// A pixel passes when the model calls it background (mask <= kModelBackground) and its colour is
// the backdrop's: its squared RGB distance to the corner colour is at most 165^2, or the corner
// colour is light-neutral (spread <= 22, sum > 614) and the pixel is neutral enough (spread <= 26,
// sum > 215). A colour test alone is no evidence: subjects often share the backdrop's colours.
void remove_general_connected_background(RgbaPixels& result, const RgbPixels& input,
                                         const GrayMask& mask);

// Stage F: clears pixels of alpha 1 to 6; for alpha 7 to 251 estimates the background colour
// from transparent pixels (alpha <= 3) at radii 1 .. 7 around it (16 offsets each, stopping at
// the first radius that brings the count to 3) and unmixes it from the pixel's input colour.
// Decisions read a snapshot of the result taken at the start.
void clean_edge_pixels(RgbaPixels& result, const RgbPixels& input);

// The whole chain, stages A to F, each with its run condition:
// A connected background, B `retain_primary_components`, C `isolate_primary_subject` (both sides
// >= 16 and varied scene corners), D `remove_secondary_person_fragments` (both sides >= 64 and
// varied scene corners), E `retain_primary_components`, F `clean_edge_pixels`. Before stage A the
// pixels the model calls background become transparent; after each of the stages B to E, what
// the stage took from the model's sure subject is given back (see above). Cannot fail.
void refine_general(RgbaPixels& result, const RgbPixels& input, const GrayMask& mask);

}  // namespace morla
