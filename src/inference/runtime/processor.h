// The engine's object for one loaded model, over the ONNX Runtime C API (function table 22),
// and mask inference.
//
// One process-wide runtime environment is created on the first load, exactly once even when
// several threads load at the same moment, and kept until exit. Every session is configured the
// same way: graph optimisation ORT_ENABLE_ALL, 4 intra-op threads, the default CPU provider.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "inference/imaging/decode.h"
#include "inference/core/image.h"

struct OrtSession;

namespace morla {

// The first output of a model run, copied out of the runtime's buffer.
struct ModelOutput {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

class Processor {
 public:
  // Processor::new of the engine: loads the model file into a session. Fails with
  // "File at `{}` does not exist" when the file's metadata cannot be read, otherwise with the
  // runtime's own text. A model without inputs or outputs is refused.
  static Result<Processor> load(const std::filesystem::path& model_path, uint32_t input_size,
                                bool apply_sigmoid);

  Processor(Processor&& other) noexcept;
  Processor& operator=(Processor&& other) noexcept;
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;
  ~Processor();

  uint32_t input_size() const { return input_size_; }
  bool apply_sigmoid() const { return apply_sigmoid_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

  // Runs the model with one 32-bit float tensor of the given shape bound to the first input,
  // asking for all outputs, and returns the first output as a float tensor. Fails with the
  // runtime's text, "Model returned no mask" when the first output is absent, or a type-mismatch
  // text naming the wanted and the actual element type.
  Result<ModelOutput> run(std::span<const float> input, std::span<const int64_t> shape);

 private:
  Processor() = default;
  OrtSession* session_ = nullptr;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  uint32_t input_size_ = 0;
  bool apply_sigmoid_ = false;
};

// How many times the process-wide runtime environment has been created (0 or 1 once a model
// has loaded); lets tests check that concurrent first loads share one environment.
uint32_t runtime_environment_creations();

// ImageNet mean and standard deviation used by every segmentation model's input.
inline constexpr float kInputMean[3] = {0.485f, 0.456f, 0.406f};
inline constexpr float kInputStd[3] = {0.229f, 0.224f, 0.225f};

// Fills a [1, 3, S, S] tensor from an RGB image of S x S: ((v / 255) - mean[c]) / std[c].
std::vector<float> normalise_input(const RgbPixels& square);

// Turns a model output plane into an 8-bit mask: the optional logistic function, min-max
// normalisation ignoring NaN (range floor 1.1920929e-7), truncation toward zero, NaN -> 0.
// `output` must be four-dimensional; plane [0, 0] is used.
Result<GrayMask> mask_from_output(const ModelOutput& output, bool apply_sigmoid);

// The model's foreground mask at the image's size: convert to RGB, Lanczos3 to S x S (aspect
// not kept), normalise, run, mask_from_output, Lanczos3 back to width x height.
Result<GrayMask> infer_mask(Processor& processor, const RgbPixels& image);
Result<GrayMask> infer_mask(Processor& processor, const DecodedImage& image);

// The first half of `infer_mask`, which needs no session: the image's RGB pixels resampled with
// Lanczos3 to S x S and normalised into the [1, 3, S, S] tensor, with the image's size for the
// way back. Fails for an image without pixels or an input size of 0.
struct ModelInput {
  uint32_t width = 0;   // of the image
  uint32_t height = 0;
  uint32_t size = 0;    // S
  std::vector<float> tensor;
};
Result<ModelInput> model_input(const RgbPixels& image, uint32_t input_size);

// The second half: runs the tensor through the processor's model (whose input size must be the
// tensor's S), then mask_from_output and Lanczos3 back to the image's size. `after_run`, when
// given, is called once the run has returned, whatever its outcome, and before the output is
// read; the processor is not used after it, so that it may be released there.
Result<GrayMask> infer_mask(Processor& processor, const ModelInput& input,
                            const std::function<void()>& after_run = {});

}  // namespace morla
