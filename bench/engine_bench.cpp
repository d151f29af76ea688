// Engine core benchmark: one run over a 4000 x 3000 photo-like JPEG, printing the time of each
// stage (the median of its runs, and its first run, which cannot reuse memory freed by an earlier
// one) and the process's peak memory. What a user waits for is measured by process_bench.
//
//   engine_bench [model.onnx input_size]
//
// Without arguments the included model resources/models/u2netp.onnx is run at its catalogue
// size; the model rows are skipped with a note when that file is absent. The goal checked at the
// end: decode + both resizes + PNG encode together under 25% of one model run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>

#include "inference/imaging/codec.h"
#include "inference/core_fixtures.h"  // test image writers, shared with the tests
#include "inference/imaging/decode.h"
#include "inference/imaging/png_export.h"
#include "inference/runtime/processor.h"
#include "models/catalogue.h"

using namespace morla;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU time of the whole process (all threads), user and system, in milliseconds.
double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Median CPU time of the runs of the last time_ms: on a busy machine it moves much less than
// the wall-clock time.
double last_cpu = 0;
// Wall time of the first of those runs: the later ones can reuse memory that the earlier ones
// freed, which a single call in the application cannot.
double last_first = 0;

// Median of `runs` timings of fn.
double time_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t, c;
  for (int i = 0; i < runs; ++i) {
    const double c0 = cpu_ms();
    const auto t0 = Clock::now();
    fn();
    t.push_back(ms_since(t0));
    c.push_back(cpu_ms() - c0);
  }
  last_first = t.front();
  std::sort(t.begin(), t.end());
  std::sort(c.begin(), c.end());
  last_cpu = c[c.size() / 2];
  return t[t.size() / 2];
}

// Smooth gradients, soft blobs and sensor-like noise: compresses and resamples like a photo.
RgbPixels photo_like(uint32_t w, uint32_t h) {
  RgbPixels img{w, h, std::vector<uint8_t>(size_t{w} * h * 3)};
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 4.0f);
  struct Blob {
    float x, y, r, c[3];
  };
  std::vector<Blob> blobs;
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 40; ++i)
    blobs.push_back({u(rng) * w, u(rng) * h, 80 + u(rng) * 600, {u(rng) * 255, u(rng) * 255, u(rng) * 255}});
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float c[3] = {60.0f + 120.0f * y / h, 90.0f + 60.0f * x / w, 160.0f - 80.0f * y / h};
      for (const auto& b : blobs) {
        const float d = std::hypot(x - b.x, y - b.y) / b.r;
        if (d < 1.0f) {
          const float k = (1.0f - d * d) * 0.8f;
          for (int ch = 0; ch < 3; ++ch) c[ch] = c[ch] * (1 - k) + b.c[ch] * k;
        }
      }
      for (int ch = 0; ch < 3; ++ch)
        img.data[(size_t{y} * w + x) * 3 + ch] =
            static_cast<uint8_t>(std::clamp(c[ch] + noise(rng), 0.0f, 255.0f));
    }
  return img;
}

std::vector<uint8_t> to_jpeg(const RgbPixels& img) {
  return morla::testing::make_jpeg(img.width, img.height, 3, img.data, 90);
}

// libpng's own writer, one thread, zlib level 6, its adaptive filters: the baseline.
size_t libpng_encode(const RgbaPixels& img) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, img.data.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, img.data.data(), 0, nullptr);
  return size;
}

double peak_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

// One line per stage: its time, the CPU time it took on all threads, and the process's peak
// memory so far.
void row(const char* stage, double ms, const std::string& note = "") {
  std::printf("  %-44s %9.1f ms  first %9.1f ms  cpu %8.1f ms  peak %7.1f MB  %s\n", stage, ms,
              last_first, last_cpu, peak_mb(), note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  constexpr uint32_t W = 4000, H = 3000, S = 1024;
  std::filesystem::path model_path = std::filesystem::path(MORLA_SOURCE_DIR) / "resources/models/u2netp.onnx";
  uint32_t model_size = 320;
  if (auto def = definition("fast"); def.ok()) model_size = (*def)->input_size;
  if (argc >= 3) {
    model_path = argv[1];
    model_size = static_cast<uint32_t>(std::stoul(argv[2]));
  }

  std::printf("engine core benchmark, %u x %u photo-like JPEG, %u threads available\n", W, H,
              std::thread::hardware_concurrency());
  const RgbPixels photo = photo_like(W, H);
  std::vector<uint8_t> jpeg = to_jpeg(photo);
  std::printf("  (JPEG of %.1f MB; %.1f MB peak before the first stage)\n", jpeg.size() / 1e6, peak_mb());

  DecodedImage decoded;
  const double t_decode = time_ms(3, [&] { decoded = decode_image_limited(jpeg).value(); });
  row("decode 4000x3000 JPEG", t_decode);

  // As infer_mask does it: 8-bit RGB is resampled straight from the decoded pixels.
  RgbPixels small{S, S, std::vector<uint8_t>(size_t{S} * S * 3)};
  const double t_down = time_ms(3, [&] {
    resample_u8(decoded.data.data(), W, H, 3, small.data.data(), S, S, ResampleFilter::Lanczos3);
  });
  row("Lanczos3 RGB 4000x3000 -> 1024x1024", t_down);

  GrayMask mask{S, S, std::vector<uint8_t>(size_t{S} * S)};
  for (uint32_t y = 0; y < S; ++y)
    for (uint32_t x = 0; x < S; ++x)
      mask.data[size_t{y} * S + x] = std::hypot(x - 512.0, y - 560.0) < 380 ? 255 : 0;
  GrayMask full;
  const double t_up = time_ms(3, [&] { full = resize_lanczos3(mask, W, H); });
  row("Lanczos3 mask 1024x1024 -> 4000x3000", t_up);

  double t_model = 0, t_infer = 0;
  bool have_model = std::filesystem::exists(model_path);
  if (have_model) {
    auto p = Processor::load(model_path, model_size, false);
    if (!p) {
      std::printf("  model load failed: %s\n", p.error().c_str());
      have_model = false;
    } else {
      const RgbPixels square = resize_lanczos3(small, model_size, model_size);
      const std::vector<float> tensor = normalise_input(square);
      const int64_t shape[4] = {1, 3, model_size, model_size};
      // Warm-up: the first run allocates the runtime's arena.
      if (auto warm = p->run(tensor, shape); !warm) {
        std::printf("  model run failed: %s\n", warm.error().c_str());
        return 1;
      }
      // Median of three: on a shared machine single model runs vary a lot.
      const std::string name = model_path.filename().string() + " at " + std::to_string(model_size);
      t_model = time_ms(3, [&] { (void)p->run(tensor, shape); });
      row("model run alone (median of 3)", t_model, name);
      t_infer = time_ms(3, [&] { (void)infer_mask(*p, decoded); });
      row("infer_mask as a whole (median of 3)", t_infer, name);
    }
  } else {
    std::printf("  model rows skipped: %s is absent\n", model_path.c_str());
  }

  RgbaPixels result = to_rgba8(decoded);
  for (size_t i = 0; i < size_t{W} * H; ++i) result.data[i * 4 + 3] = full.data[i];
  std::vector<uint8_t> png;
  const double t_encode = time_ms(3, [&] { png = encode_png_300_dpi(result).value(); });
  row("encode_png_300_dpi 4000x3000 RGBA", t_encode, std::to_string(png.size() / 1000) + " kB");
  size_t ref_size = 0;
  const double t_ref = time_ms(1, [&] { ref_size = libpng_encode(result); });
  row("  baseline: libpng, one thread, level 6", t_ref, std::to_string(ref_size / 1000) + " kB");

  std::vector<uint8_t> exported;
  const double t_export = time_ms(3, [&] { exported = prepare_export_png(png, false, true).value(); });
  row("prepare_export_png with upscale (4096x3072)", t_export);
  // Its stages one by one: reading the PNG back, the upscale, the encode of the larger image.
  DecodedImage reread;
  const double t_reread = time_ms(3, [&] { reread = decode_image_limited(png).value(); });
  row("  of it: decode of the 4000x3000 PNG", t_reread);
  // Copies made beforehand: as in prepare_export_png, the upscale gets an image it owns.
  std::vector<RgbaPixels> inputs(3, result);
  size_t next_input = 0;
  RgbaPixels upscaled;
  const double t_upscale =
      time_ms(3, [&] { upscaled = upscale_for_print(std::move(inputs[next_input++])); });
  row("  of it: upscale_for_print to 4096x3072", t_upscale);
  const double t_encode_up = time_ms(3, [&] { exported = encode_png_300_dpi(upscaled).value(); });
  row("  of it: encode_png_300_dpi 4096x3072", t_encode_up);

  std::printf("  %-44s %9.1f MB\n", "peak memory (max RSS)", peak_mb());

  const double core = t_decode + t_down + t_up + t_encode;
  std::printf("\n  decode + both resizes + encode: %.1f ms", core);
  if (have_model && t_model > 0)
    std::printf(" = %.1f%% of one model run (goal: under 25%%)\n", 100.0 * core / t_model);
  else
    std::printf(" (no model run to compare with)\n");
  return 0;
}
