// The removal pipelines: one decoded image and a loaded model in, the finished 300-DPI RGBA PNG
// out. Every mode ends in `encode_png_300_dpi`.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "inference/imaging/decode.h"
#include "inference/core/image.h"
#include "inference/runtime/processor.h"

namespace morla {

// Runs the removal mode on the image with the processor's model and returns the PNG bytes.
// The mode is compared byte for byte:
// - "general": the model mask composed as alpha (`compose_alpha`), then the general refinement
//   chain (`refine_general`);
// - "portrait": the face cutout (`face_cutout`) with the processor's face parser; no model mask
//   is computed;
// - "logo": on a plain light background (`has_plain_light_background`) or with a print found on a
//   garment (`extract_apparel_print_mask`), the composition of the model mask cleared of the
//   border-connected background, or of the print mask, followed by the matching colour clean-up;
//   any other logo image gets the graphic cutout (`process_logo_hybrid`);
// - any other text, the empty one included: the composition alone, with the general levels.
// Failure texts of mask inference, of the face cutout and of the PNG writer are passed on
// unchanged. The image is released when the call returns.
Result<std::vector<uint8_t>> process_loaded(Processor& processor, DecodedImage image,
                                            bool refine_edges, std::string_view removal_mode);

// `process_loaded` for a model whose session may still be loading on another thread: the work
// that needs no session (the conversion to RGB, the model's input tensor for `input_size` and,
// in every mode but "logo", the conversion to RGBA) is done first, then `wait_for_model` is
// called, once, for the processor or the failure of its load, which is returned unchanged.
// `release_model`, when given, is called once as soon as the processor has done its last run
// (right after the model run of mask inference, or after the face cutout), so that the caller
// can release the session while the rest of the mode runs; the processor is not used after
// that. Results and failure texts are those of `process_loaded`.
Result<std::vector<uint8_t>> process_while_loading(
    const std::function<Result<Processor*>()>& wait_for_model, DecodedImage image,
    bool refine_edges, std::string_view removal_mode, uint32_t input_size,
    const std::function<void()>& release_model = {});

// Everything `process_loaded` does after mask inference, for every mode but "portrait": the model
// mask `mask` (of the image's size) and the image's 8-bit RGB colours in, the PNG bytes out.
// `input_size` is the model's square input size. Exposed so that the refinement can be measured
// on stored masks.
Result<std::vector<uint8_t>> process_masked(DecodedImage image, RgbPixels colours, GrayMask mask,
                                            bool refine_edges, std::string_view removal_mode,
                                            uint32_t input_size);

// The general pipeline after mask inference: composition and the refinement chain, on the image
// converted to 8-bit RGBA and RGB. Exposed for the benchmark and the tests.
RgbaPixels general_result(const RgbaPixels& image, const RgbPixels& colours, const GrayMask& mask,
                          bool refine_edges, uint32_t input_size);

}  // namespace morla
