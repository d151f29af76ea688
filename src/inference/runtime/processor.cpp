/*
 * Turns an RGB image into an 8-bit mask by running a model through ONNX Runtime. Pixels are
 * stretched to the model's square input, normalised into a float tensor, run through the session a
 * Processor owns, and the first output is scaled to 0..255 and resized to the image's own sides.
 * `Processor::load` has to succeed before `run`: it checks the function table that the other calls
 * go through and reads the tensor names `run` needs. Sessions share one process-wide environment,
 * created under a mutex on first use. Runtime failures arrive as statuses, which are turned into
 * errors and released.
 */
#include "inference/runtime/processor.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include <onnxruntime_c_api.h>

#include "inference/imaging/codec.h"

namespace morla {
namespace {

// The function table of ONNX Runtime 1.22; later runtimes still serve it.
constexpr uint32_t kOrtApiVersion = 22;
// Applies to each session by itself, whatever the machine's core count.
constexpr int kIntraOpThreads = 4;

// The table is looked up once, on first use, and that initialisation is thread-safe. The result is
// null when the runtime does not serve this version; `load` tests for that before using it.
const OrtApi* ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  return api;
}

// Takes the text out of a failed status and releases it (also when the text cannot be had).
Error status_error(OrtStatus* status) {
  // The message belongs to the status, so the guard's destructor releases it only after the return
  // value has been built from the text.
  struct Release {
    OrtStatus* status;
    ~Release() { ort()->ReleaseStatus(status); }
  } release{status};
  return fail(ort()->GetErrorMessage(status));
}

// Installed as the environment's logger, so the runtime's messages go nowhere even though the
// level is verbose.
void ORT_API_CALL discard_log(void*, OrtLoggingLevel, const char*, const char*, const char*,
                              const char*) {}

// Guards both `g_env` and `g_env_creations`.
std::mutex g_env_mutex;
OrtEnv* g_env = nullptr;  // created once, kept until exit
// Counts successful creations only; since `g_env` is never reset, it is 0 or 1.
uint32_t g_env_creations = 0;

// The lock is held across the creation, so two sessions loading at once cannot both create an
// environment. A failure leaves `g_env` null, and the next call tries again.
Result<OrtEnv*> environment() {
  std::lock_guard lock(g_env_mutex);
  if (g_env) return g_env;
  OrtEnv* env = nullptr;
  if (OrtStatus* st = ort()->CreateEnvWithCustomLogger(discard_log, nullptr,
                                                       ORT_LOGGING_LEVEL_VERBOSE, "default", &env))
    return status_error(st);
  // The environment is still local here, so a failure has to release it; it is published only once
  // both steps have succeeded.
  if (OrtStatus* st = ort()->EnableTelemetryEvents(env)) {
    ort()->ReleaseEnv(env);
    return status_error(st);
  }
  g_env = env;
  ++g_env_creations;
  return g_env;
}

// Owns an OrtSessionOptions for the length of one load.
struct OptionsGuard {
  OrtSessionOptions* p = nullptr;
  ~OptionsGuard() {
    if (p) ort()->ReleaseSessionOptions(p);
  }
};

// Releases the tensors on every way out of `run`. Slots may be null, as they are before the
// runtime has filled them.
struct ValueGuard {
  std::vector<OrtValue*> values;
  ~ValueGuard() {
    for (OrtValue* v : values)
      if (v) ort()->ReleaseValue(v);
  }
};

// Used for the type mismatch text, hence the short names that match its "expected f32".
const char* element_type_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "u16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "i16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "u32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "u64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bf16";
    default: return "an unsupported element type";
  }
}

// Dimensions {1, 1, 320, 320} become "[1, 1, 320, 320]"; no dimensions give "[]".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

uint32_t runtime_environment_creations() {
  std::lock_guard lock(g_env_mutex);
  return g_env_creations;
}

Result<Processor> Processor::load(const std::filesystem::path& model_path, uint32_t input_size,
                                  bool apply_sigmoid) {
  // Must come first: the guard's release and `status_error` both call through this table.
  if (!ort()) return fail("ONNX Runtime does not provide API version 22");
  OptionsGuard options;
  if (OrtStatus* st = ort()->CreateSessionOptions(&options.p)) return status_error(st);
  if (OrtStatus* st = ort()->SetSessionGraphOptimizationLevel(options.p, ORT_ENABLE_ALL))
    return status_error(st);
  if (OrtStatus* st = ort()->SetIntraOpNumThreads(options.p, kIntraOpThreads))
    return status_error(st);

  // The file's metadata must be readable.
  std::error_code ec;
  // A status that cannot be read, for example behind a directory without access, ends in the same
  // "does not exist" text as a missing file.
  const auto file = std::filesystem::status(model_path, ec);
  if (ec || !std::filesystem::exists(file))
    return fail("File at `" + model_path.string() + "` does not exist");

  // Fetched after the file check, so a wrong path fails without creating the environment.
  auto env = environment();
  if (!env) return std::move(env).take_error();

  // From CreateSession on, `p` owns the session, so each early return below releases it through
  // the destructor.
  Processor p;
  if (OrtStatus* st = ort()->CreateSession(*env, model_path.c_str(), options.p, &p.session_))
    return status_error(st);
  p.input_size_ = input_size;
  p.apply_sigmoid_ = apply_sigmoid;

  // This is the runtime's shared default allocator; it is not ours to release.
  OrtAllocator* alloc = nullptr;
  if (OrtStatus* st = ort()->GetAllocatorWithDefaultOptions(&alloc)) return status_error(st);
  // Reads the names of one side of the model, inputs or outputs, in the model's order. The type
  // info is fetched only to fail early if it cannot be had, and is released at once.
  auto read_names = [&](bool inputs, std::vector<std::string>& names) -> Status {
    size_t count = 0;
    OrtStatus* st = inputs ? ort()->SessionGetInputCount(p.session_, &count)
                           : ort()->SessionGetOutputCount(p.session_, &count);
    if (st) return status_error(st);
    for (size_t i = 0; i < count; ++i) {
      // The runtime's copy of the name is freed however the copy into `names` ends.
      struct Name {
        OrtAllocator* alloc;
        char* text = nullptr;
        ~Name() {
          if (text == nullptr) return;
          // Freeing can itself return a status, which is released unread because a destructor has
          // no way to report it.
          if (OrtStatus* freed = ort()->AllocatorFree(alloc, text)) ort()->ReleaseStatus(freed);
        }
      } name{alloc};
      st = inputs ? ort()->SessionGetInputName(p.session_, i, alloc, &name.text)
                  : ort()->SessionGetOutputName(p.session_, i, alloc, &name.text);
      if (st) return status_error(st);
      names.emplace_back(name.text);
      OrtTypeInfo* info = nullptr;
      st = inputs ? ort()->SessionGetInputTypeInfo(p.session_, i, &info)
                  : ort()->SessionGetOutputTypeInfo(p.session_, i, &info);
      if (st) return status_error(st);
      ort()->ReleaseTypeInfo(info);
    }
    return ok_status();
  };
  if (auto s = read_names(true, p.input_names_); !s) return std::move(s).take_error();
  if (auto s = read_names(false, p.output_names_); !s) return std::move(s).take_error();
  // `run` takes `front()` of the input names and reads the first output, so neither list may be
  // empty.
  if (p.input_names_.empty()) return fail("The model has no inputs");
  if (p.output_names_.empty()) return fail("The model has no outputs");
  return p;
}

// The source's session becomes null, so only one destructor releases it; calling `run` on the
// source afterwards fails with "not loaded".
Processor::Processor(Processor&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      input_names_(std::move(other.input_names_)),
      output_names_(std::move(other.output_names_)),
      input_size_(other.input_size_),
      apply_sigmoid_(other.apply_sigmoid_) {}

Processor& Processor::operator=(Processor&& other) noexcept {
  // Without this test a self-move would release the session and then keep the dangling pointer.
  if (this != &other) {
    if (session_) ort()->ReleaseSession(session_);
    session_ = std::exchange(other.session_, nullptr);
    input_names_ = std::move(other.input_names_);
    output_names_ = std::move(other.output_names_);
    input_size_ = other.input_size_;
    apply_sigmoid_ = other.apply_sigmoid_;
  }
  return *this;
}

Processor::~Processor() {
  if (session_) ort()->ReleaseSession(session_);
}

// Feeds the first input, asks for all outputs and returns a copy of the first one, which must be a
// float tensor in CPU memory.
Result<ModelOutput> Processor::run(std::span<const float> input, std::span<const int64_t> shape) {
  if (!session_) return fail("The model session is not loaded");
  ValueGuard in;
  in.values.push_back(nullptr);
  // Nothing between the creation and the release of `memory` allocates.
  OrtMemoryInfo* memory = nullptr;
  if (OrtStatus* st = ort()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))
    return status_error(st);
  // The tensor borrows the caller's buffer instead of copying it, so `input` has to stay alive
  // until Run returns. The cast is needed because the API takes a non-const pointer.
  OrtStatus* st = ort()->CreateTensorWithDataAsOrtValue(
      memory, const_cast<float*>(input.data()), input.size_bytes(), shape.data(), shape.size(),
      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in.values[0]);
  // Released before `st` is looked at, so it is freed on failure too.
  ort()->ReleaseMemoryInfo(memory);
  if (st) return status_error(st);

  // These pointers refer to the strings in `output_names_`, which must not change during the run.
  std::vector<const char*> outputs;
  for (const auto& n : output_names_) outputs.push_back(n.c_str());
  const char* input_name = input_names_.front().c_str();
  ValueGuard out;
  // Null slots tell the runtime to allocate the outputs itself; the guard then frees them.
  out.values.assign(outputs.size(), nullptr);
  if (OrtStatus* s = ort()->Run(session_, nullptr, &input_name, in.values.data(), 1, outputs.data(),
                                outputs.size(), out.values.data()))
    return status_error(s);

  // The outputs come back in the order asked for; the first output name is asked for first.
  OrtValue* first = out.values.empty() ? nullptr : out.values[0];
  if (!first) return fail("Model returned no mask");
  int is_tensor = 0;
  if (OrtStatus* s = ort()->IsTensor(first, &is_tensor)) return status_error(s);
  if (!is_tensor) return fail("Type mismatch: the model output is not a tensor, expected a tensor of f32");
  struct ShapeInfo {
    OrtTensorTypeAndShapeInfo* p = nullptr;
    ~ShapeInfo() {
      if (p) ort()->ReleaseTensorTypeAndShapeInfo(p);
    }
  } info;
  if (OrtStatus* s = ort()->GetTensorTypeAndShape(first, &info.p)) return status_error(s);
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t dims = 0, count = 0;
  ModelOutput result;
  // Each call is made only if the ones before it succeeded, so `s` never holds more than one
  // status to release.
  OrtStatus* s = ort()->GetTensorElementType(info.p, &type);
  if (!s) s = ort()->GetDimensionsCount(info.p, &dims);
  if (!s) {
    result.shape.resize(dims);
    s = ort()->GetDimensions(info.p, result.shape.data(), dims);
  }
  if (!s) s = ort()->GetTensorShapeElementCount(info.p, &count);
  if (s) return status_error(s);
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return fail(std::string("Type mismatch: the model output holds ") + element_type_name(type) +
                " elements, expected f32");
  // Owned by the tensor, so it is not released here. The device is checked before the data pointer
  // is read as ordinary memory.
  const OrtMemoryInfo* where = nullptr;
  if (OrtStatus* e = ort()->GetTensorMemoryInfo(first, &where)) return status_error(e);
  OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
  ort()->MemoryInfoGetDeviceType(where, &device);  // returns void
  if (device != OrtMemoryInfoDeviceType_CPU) return fail("The model output is not in CPU memory");
  void* data = nullptr;
  if (OrtStatus* e = ort()->GetTensorMutableData(first, &data)) return status_error(e);
  const float* f = static_cast<const float*>(data);
  // Copied because the guard frees the tensor when this function returns.
  result.values.assign(f, f + count);
  return result;
}

// Reorders interleaved RGB into three planes, scaling bytes to 0..1 before applying each channel's
// mean and deviation. For a 2 x 2 image `plane` is 4, so the green of pixel 1 moves from data[4]
// to t[5].
std::vector<float> normalise_input(const RgbPixels& square) {
  const size_t plane = size_t{square.width} * square.height;
  std::vector<float> t(plane * 3);
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < 3; ++c)
      t[c * plane + i] =
          (static_cast<float>(square.data[i * 3 + c]) / 255.0f - kInputMean[c]) / kInputStd[c];
  return t;
}

// Reads the output as batch, channel, height, width and uses only the first w * h values, the
// first channel of the first batch. These are stretched so that the lowest becomes 0 and the
// highest 255.
Result<GrayMask> mask_from_output(const ModelOutput& output, bool apply_sigmoid) {
  if (output.shape.size() != 4)
    return fail("Incompatible shapes: the model output has shape " + shape_text(output.shape) +
                ", expected 4 dimensions");
  // Dimensions are signed, and a negative one would turn into a huge number in the casts below.
  for (int64_t d : output.shape)
    if (d <= 0) return fail("The model output is empty (shape " + shape_text(output.shape) + ")");
  const auto h = static_cast<uint64_t>(output.shape[2]), w = static_cast<uint64_t>(output.shape[3]);
  if (w > kDecodeMaxWidth * 4ull || h > kDecodeMaxHeight * 4ull || output.values.size() < w * h)
    return fail("The model output has an unusable shape " + shape_text(output.shape));
  const size_t n = static_cast<size_t>(w * h);
  std::vector<float> t(output.values.begin(), output.values.begin() + static_cast<std::ptrdiff_t>(n));
  if (apply_sigmoid)
    for (float& v : t) v = 1.0f / (std::exp(-v) + 1.0f);
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  for (float v : t) {
    if (v < lo) lo = v;  // a NaN never replaces the running value
    if (v > hi) hi = v;
  }
  // Keeps the division defined when all values are equal; such a mask comes out all 0. `diff` is
  // NaN when lo and hi are the same infinity.
  constexpr float kRangeFloor = 1.1920929e-7f;
  const float diff = hi - lo;
  const float range = std::isnan(diff) ? kRangeFloor : std::max(diff, kRangeFloor);
  GrayMask mask;
  mask.width = static_cast<uint32_t>(w);
  mask.height = static_cast<uint32_t>(h);
  mask.data.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // The fraction is cut off, not rounded: with lo -1 and hi 3, a value of 1 gives 127.5 and is
    // stored as 127. The negated test also sends NaN to 0, as converting NaN to an integer is
    // undefined.
    const float q = (t[i] - lo) / range * 255.0f;
    mask.data[i] = !(q > 0.0f) ? 0 : q >= 255.0f ? 255 : static_cast<uint8_t>(q);
  }
  return mask;
}

namespace {

// The image is stretched to the square without keeping its proportions: 800 x 600 with input size
// 320 becomes 320 x 320. The original sides travel along so that `infer_mask` can undo the
// stretch. `rgb` must hold width * height * 3 bytes.
Result<ModelInput> model_input_rgb(const uint8_t* rgb, uint32_t width, uint32_t height,
                                   uint32_t input_size) {
  if (!width || !height) return fail("The image has no pixels");
  const uint32_t s = input_size;
  if (!s) return fail("The model's input size is 0");
  RgbPixels square{s, s, std::vector<uint8_t>(size_t{s} * s * 3)};
  resample_u8(rgb, width, height, 3, square.data.data(), s, s, ResampleFilter::Lanczos3);
  return ModelInput{width, height, s, normalise_input(square)};
}

// infer_mask on packed 8-bit RGB pixels, which need not be copied first.
Result<GrayMask> infer_mask_rgb(Processor& processor, const uint8_t* rgb, uint32_t width,
                                uint32_t height) {
  auto input = model_input_rgb(rgb, width, height, processor.input_size());
  if (!input) return std::move(input).take_error();
  return infer_mask(processor, *input);
}

}  // namespace

// Needs only the side length, not a Processor, so the input can be prepared while the session is
// still loading.
Result<ModelInput> model_input(const RgbPixels& image, uint32_t input_size) {
  return model_input_rgb(image.data.data(), image.width, image.height, input_size);
}

// `after_run` is called once the run is over, whether it succeeded or failed, and before the mask
// is built. It is not called when the input size does not match.
Result<GrayMask> infer_mask(Processor& processor, const ModelInput& input,
                            const std::function<void()>& after_run) {
  const int64_t s = input.size;
  if (s != processor.input_size()) return fail("The model input was made for another input size");
  const int64_t shape[4] = {1, 3, s, s};
  // Read before the run because `after_run` may release the processor, which is not touched after
  // that call; `output` holds its own copy of the values.
  const bool apply_sigmoid = processor.apply_sigmoid();
  auto output = processor.run(input.tensor, shape);
  if (after_run) after_run();
  if (!output) return std::move(output).take_error();
  auto mask = mask_from_output(*output, apply_sigmoid);
  if (!mask) return mask;
  return resize_lanczos3(*mask, input.width, input.height);
}

Result<GrayMask> infer_mask(Processor& processor, const RgbPixels& image) {
  return infer_mask_rgb(processor, image.data.data(), image.width, image.height);
}

Result<GrayMask> infer_mask(Processor& processor, const DecodedImage& image) {
  // Pixels already in 8-bit RGB are used where they lie; any other layout or depth is first
  // converted into a temporary copy.
  if (image.bit_depth == 8 && image.layout == PixelLayout::Rgb)
    return infer_mask_rgb(processor, image.data.data(), image.width, image.height);
  const RgbPixels rgb = to_rgb8(image);
  return infer_mask_rgb(processor, rgb.data.data(), rgb.width, rgb.height);
}

}  // namespace morla
