// Face cutout (removal mode "portrait"): a face-parsing model labels every pixel with a class id,
// once on the whole image to find the face and once on a crop around head and shoulders to label
// the person; the person's classes become the alpha channel of the result.
//
// Class ids are the parser's own numbering:
// - face locator (first parse): 4, 5, 6, 10, 11, 12, 13;
// - person (second parse): 1 to 13, 17, 18;
// - everything else (0, 14, 15, 16, 19 and above) is never part of the mask.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "inference/imaging/decode.h"
#include "inference/core/image.h"
#include "inference/runtime/processor.h"

namespace morla {

inline constexpr const char* kNoFaceDetected =
    "No face was detected. Try a clearer, front-facing photo.";
inline constexpr const char* kFaceParserNoMask = "Face parser returned no mask";
inline constexpr const char* kFaceParserClassCount =
    "Face parser returned an unexpected class count";

// The least number of output planes a face parser must give.
inline constexpr int64_t kFaceParserClasses = 19;

// One class id per pixel of the parser's output planes (not of the parsed image), row-major.
struct FaceLabelMap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> classes;
};

// A rectangle of image pixels, always inside the image, width and height at least 1.
struct CropWindow {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const CropWindow&, const CropWindow&) = default;
};

// Runs the face parser on an image of any size: triangle resampling to S x S (aspect not kept),
// the ImageNet normalisation of mask inference, one run. Each pixel gets the id of the plane with
// the strictly greatest value (ties go to the lowest id; NaN never wins; all NaN gives 0).
// Fails with the runtime's text, "Face parser returned no mask", the type and shape mismatch
// texts of mask inference, or "Face parser returned an unexpected class count" (fewer than 19).
Result<FaceLabelMap> run_face_labels(Processor& processor, const DecodedImage& image,
                                     uint32_t input_size);

// The head-and-shoulders window around the box of the face-locator labels (widened to at least
// 8 label pixels each way): 1.38 box widths either side of its centre, 1.48 box heights above and
// 0.72 below, clipped to the label map and scaled to the image's size. Nothing when no label is
// a face-locator class.
std::optional<CropWindow> face_crop_window(const FaceLabelMap& labels, uint32_t image_width,
                                           uint32_t image_height);

// 255 on the largest 4-connected region of values >= 128 (of equal regions the first found in
// row order), 0 elsewhere; all 0 when no value reaches 128.
GrayMask keep_largest_region(const GrayMask& mask);

// Clears mask pixels whose colour belongs to the background, judged by a palette of 24 colours
// from the crop's top row: border-connected pixels matching the palette everywhere, and in the
// upper 45% of the rows also unconnected palette colours and (for a chromatic palette) blue sky.
void remove_face_background_fringe(const RgbPixels& crop, GrayMask& mask);

// Sets to 255 every 4-connected region of values <= 127 that touches no border of the mask and
// has at most `limit` pixels.
void fill_small_holes(GrayMask& mask, uint32_t limit);

// The whole cutout: an RGBA image of the input's size whose alpha is the input's alpha scaled by
// the person mask; everything outside the crop window is transparent. Fails with the parser's
// texts or "No face was detected. Try a clearer, front-facing photo."; an empty person mask is no
// failure (the result is fully transparent).
Result<RgbaPixels> face_cutout(Processor& processor, const DecodedImage& image);

}  // namespace morla
