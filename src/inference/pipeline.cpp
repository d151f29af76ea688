// The removal pipelines; see pipeline.h.
#include "inference/pipeline.h"

#include <functional>
#include <optional>
#include <utility>

#include "inference/modes/logo/apparel_print.h"
#include "inference/imaging/codec.h"
#include "inference/ops/compose.h"
#include "inference/modes/face/face_cutout.h"
#include "inference/modes/general/general_refine.h"
#include "inference/modes/logo/graphic_cutout.h"
#include "inference/modes/logo/logo_plain.h"
#include "inference/imaging/png_export.h"

namespace morla {

RgbaPixels general_result(const RgbaPixels& image, const RgbPixels& colours, const GrayMask& mask,
                          bool refine_edges, uint32_t input_size) {
  RgbaPixels result = compose_alpha(image, mask, refine_edges, "general", input_size, false);
  refine_general(result, colours, mask);
  return result;
}

namespace {

// Modes "general" and every other but "logo" and "portrait", after mask inference: the
// composition, refined in mode "general", as PNG bytes.
Result<std::vector<uint8_t>> composed_png(const RgbaPixels& rgba, RgbPixels colours,
                                          const GrayMask& mask, bool refine_edges,
                                          std::string_view removal_mode, uint32_t input_size) {
  if (removal_mode == "general") {
    return encode_png_300_dpi(general_result(rgba, colours, mask, refine_edges, input_size));
  }
  colours = RgbPixels{};
  return encode_png_300_dpi(compose_alpha(rgba, mask, refine_edges, removal_mode,
                                          input_size, false));
}

}  // namespace

Result<std::vector<uint8_t>> process_loaded(Processor& processor, DecodedImage image,
                                            bool refine_edges, std::string_view removal_mode) {
  return process_while_loading([&]() -> Result<Processor*> { return &processor; },
                               std::move(image), refine_edges, removal_mode,
                               processor.input_size());
}

Result<std::vector<uint8_t>> process_while_loading(
    const std::function<Result<Processor*>()>& wait_for_model, DecodedImage image,
    bool refine_edges, std::string_view removal_mode, uint32_t input_size,
    const std::function<void()>& release_model) {
  if (removal_mode == "portrait") {
    Result<Processor*> processor = wait_for_model();
    if (!processor) return std::move(processor).take_error();
    Result<RgbaPixels> cutout = face_cutout(**processor, image);
    if (release_model) release_model();
    if (!cutout) return std::move(cutout).take_error();
    image = DecodedImage{};
    return encode_png_300_dpi(*cutout);
  }

  RgbPixels colours = to_rgb8(image);
  // The model's input needs no session: it is made while the session may still be loading, and
  // so, outside mode "logo" (whose graphic cutout reads the stored pixels), is the RGBA copy that
  // the composition colours, after which the stored pixels are released.
  std::optional<RgbaPixels> rgba;
  Result<GrayMask> mask = [&]() -> Result<GrayMask> {
    Result<ModelInput> input = model_input(colours, input_size);
    if (removal_mode != "logo") {
      rgba.emplace(to_rgba8(image));
      image = DecodedImage{};
    }
    Result<Processor*> processor = wait_for_model();
    if (!processor) return std::move(processor).take_error();
    if (!input) return std::move(input).take_error();
    return infer_mask(**processor, *input, release_model);
  }();
  if (!mask) return std::move(mask).take_error();
  if (!rgba) {
    return process_masked(std::move(image), std::move(colours), std::move(*mask), refine_edges,
                          removal_mode, input_size);
  }
  return composed_png(*rgba, std::move(colours), *mask, refine_edges, removal_mode, input_size);
}

Result<std::vector<uint8_t>> process_masked(DecodedImage image, RgbPixels colours, GrayMask mask,
                                            bool refine_edges, std::string_view removal_mode,
                                            uint32_t input_size) {
  if (removal_mode == "logo") {
    const bool plain = has_plain_light_background(colours);
    std::optional<ApparelPrint> print = extract_apparel_print_mask(colours, mask);
    if (!plain && !print) {
      image = DecodedImage{};  // the cutout reads the colours
      return encode_png_300_dpi(process_logo_hybrid(std::move(colours), std::move(mask)));
    }
    const RgbaPixels rgba = to_rgba8(image);
    image = DecodedImage{};
    // A garment print replaces the model mask; otherwise the border-connected background goes.
    GrayMask logo_mask = print ? std::move(print->mask) : std::move(mask);
    if (!print) {
      std::vector<uint8_t> reached = remove_connected_background(colours, logo_mask);
      fill_outlined_shapes(colours, logo_mask, std::move(reached));
    }
    RgbaPixels result = compose_alpha(rgba, logo_mask, refine_edges, "logo",
                                      input_size, print.has_value());
    if (print)
      decontaminate_print_colors(result, colours, print->garment);
    else
      decontaminate_edge_colors(result, colours);
    return encode_png_300_dpi(result);
  }

  const RgbaPixels rgba = to_rgba8(image);
  image = DecodedImage{};  // the stored pixels are no longer needed
  return composed_png(rgba, std::move(colours), mask, refine_edges, removal_mode, input_size);
}

}  // namespace morla
