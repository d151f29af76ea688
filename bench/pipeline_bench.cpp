// General-mode pipeline benchmark: `process` on photographs of 1, 4, 12 (4000 x 3000) and 16
// megapixels, split into decode, colour conversion, mask inference (resizes and the model run
// itself), composition, each refinement stage and the PNG encode; then `batch` over a folder of
// photographs (files per second). Prints the process's peak memory at the end.
//
//   pipeline_bench [repeats [batch_files [batch_megapixels]]]
//
// The stages run on one session loaded once, so the model run here is a warm one; what a user
// waits for (a fresh session per image) is measured by process_bench. Memory is allocated as in
// the application.
//
// Defaults: 3 repeats (each stage's fastest run is shown, which keeps the figures steady on a
// busy machine) and a batch of 20 files of 1 megapixel.
//
// The photographs are the regression fixture tests/fixtures/photos/astronaut.jpg enlarged with
// Lanczos3 and a little sensor-like noise, written as JPEG, so that the model finds a real
// subject. The included model resources/models/u2netp.onnx is required. The goal: everything but
// the model run under 25% of the model run at 4000 x 3000, and every stage growing no faster than
// the pixel count.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "inference/batch.h"
#include "inference/imaging/codec.h"
#include "inference/core_fixtures.h"  // test image writers, shared with the tests
#include "inference/ops/compose.h"
#include "inference/imaging/decode.h"
#include "inference/modes/general/general_refine.h"
#include "inference/ops/mask_ops.h"
#include "inference/imaging/png_export.h"
#include "inference/runtime/processor.h"
#include "inference/modes/general/subject_isolation.h"
#include "models/catalogue.h"

using namespace morla;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kSource = MORLA_SOURCE_DIR;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<uint8_t> encode_jpeg(const RgbPixels& img) {
  return morla::testing::make_jpeg(img.width, img.height, 3, img.data, 92);
}

// The fixture photograph enlarged to about `megapixels`, 4:3, with noise, as JPEG bytes.
std::vector<uint8_t> photo_jpeg(const RgbPixels& source, double megapixels, uint32_t seed,
                                uint32_t* w_out = nullptr, uint32_t* h_out = nullptr) {
  const uint32_t w = static_cast<uint32_t>(std::lround(std::sqrt(megapixels * 1e6 * 4 / 3)));
  const uint32_t h = static_cast<uint32_t>(std::lround(w * 3.0 / 4));
  RgbPixels big = resize_lanczos3(source, w, h);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  for (uint8_t& v : big.data) v = static_cast<uint8_t>(std::clamp(v + noise(rng), 0.0f, 255.0f));
  if (w_out) *w_out = w;
  if (h_out) *h_out = h;
  return encode_jpeg(big);
}

struct Row {
  std::string name;
  double ms;
  bool model;
};

template <class Fn>
double timed(std::vector<Row>& rows, const std::string& name, bool model, Fn&& fn) {
  const auto t0 = Clock::now();
  fn();
  const double ms = ms_since(t0);
  rows.push_back({name, ms, model});
  return ms;
}

// One general-mode run, stage by stage, in the order `process_loaded` and `refine_general` use.
std::vector<Row> run_stages(Processor& processor, const std::vector<uint8_t>& jpeg) {
  std::vector<Row> rows;
  DecodedImage image;
  timed(rows, "decode", false, [&] { image = decode_image_limited(jpeg).value(); });
  RgbPixels colours;
  RgbaPixels rgba;
  timed(rows, "convert to RGB + RGBA", false, [&] {
    colours = to_rgb8(image);
    rgba = to_rgba8(image);
  });
  image = DecodedImage{};
  const uint32_t s = processor.input_size();
  std::vector<float> tensor;
  timed(rows, "resize to model + normalise", false, [&] {
    tensor = normalise_input(resize_lanczos3(colours, s, s));
  });
  ModelOutput output;
  const int64_t shape[4] = {1, 3, s, s};
  timed(rows, "model run", true, [&] { output = processor.run(tensor, shape).value(); });
  GrayMask mask;
  timed(rows, "mask from output + resize back", false, [&] {
    mask = resize_lanczos3(mask_from_output(output, processor.apply_sigmoid()).value(),
                           colours.width, colours.height);
  });
  RgbaPixels r;
  timed(rows, "compose_alpha", false,
        [&] { r = compose_alpha(rgba, mask, true, "general", s, false); });
  const uint32_t w = colours.width;
  const uint32_t h = colours.height;
  const bool varied = has_varied_scene_corners(colours);
  timed(rows, "A connected background", false, [&] { remove_general_connected_background(r, colours, mask); });
  timed(rows, "B components", false, [&] { retain_primary_components(r); });
  timed(rows, "C subject isolation", false, [&] {
    if (w >= 16 && h >= 16 && varied) isolate_primary_subject(r, colours);
  });
  timed(rows, "D secondary persons", false, [&] {
    if (w >= 64 && h >= 64 && varied) remove_secondary_person_fragments(r, colours);
  });
  timed(rows, "E components", false, [&] { retain_primary_components(r); });
  timed(rows, "F edge pixels", false, [&] { clean_edge_pixels(r, colours); });
  timed(rows, "encode_png_300_dpi", false, [&] { (void)encode_png_300_dpi(r).value(); });
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
  const int batch_files = argc > 2 ? std::atoi(argv[2]) : 20;
  const double batch_mp = argc > 3 ? std::atof(argv[3]) : 1.0;
  const fs::path model = kSource / "resources" / "models" / "u2netp.onnx";
  if (!fs::is_regular_file(model)) {
    std::printf("%s is missing: run scripts/setup.sh\n", model.c_str());
    return 1;
  }
  const auto fixture = decode_image_limited(read_file(kSource / "tests/fixtures/photos/astronaut.jpg"));
  if (!fixture) {
    std::printf("%s\n", fixture.error().c_str());
    return 1;
  }
  const RgbPixels source = to_rgb8(*fixture);
  auto processor = Processor::load(model, 320, false);
  if (!processor) {
    std::printf("%s\n", processor.error().c_str());
    return 1;
  }

  const double sizes[] = {1.0, 4.0, 12.0, 16.0};
  std::vector<std::vector<Row>> table;
  std::vector<std::string> headers;
  for (double mp : sizes) {
    uint32_t w = 0;
    uint32_t h = 0;
    const std::vector<uint8_t> jpeg = photo_jpeg(source, mp, 7, &w, &h);
    headers.push_back(std::to_string(w) + "x" + std::to_string(h));
    std::vector<Row> best = run_stages(*processor, jpeg);
    for (int i = 1; i < repeats; ++i) {
      const std::vector<Row> again = run_stages(*processor, jpeg);
      for (size_t k = 0; k < best.size(); ++k) best[k].ms = std::min(best[k].ms, again[k].ms);
    }
    table.push_back(best);
  }

  std::printf("general mode, model u2netp (320), one warm session, fastest of %d runs, times in "
              "ms\n%-32s",
              repeats, "stage");
  for (const auto& hd : headers) std::printf("%12s", hd.c_str());
  std::printf("\n");
  for (size_t i = 0; i < table[0].size(); ++i) {
    std::printf("%-32s", table[0][i].name.c_str());
    for (const auto& col : table) std::printf("%12.1f", col[i].ms);
    std::printf("\n");
  }
  std::printf("%-32s", "all but the model run");
  std::vector<double> rest(table.size(), 0.0);
  std::vector<double> model_ms(table.size(), 0.0);
  for (size_t c = 0; c < table.size(); ++c) {
    for (const Row& r : table[c]) (r.model ? model_ms[c] : rest[c]) += r.ms;
    std::printf("%12.1f", rest[c]);
  }
  std::printf("\n%-32s", "  as % of the model run");
  for (size_t c = 0; c < table.size(); ++c) std::printf("%11.1f%%", 100.0 * rest[c] / model_ms[c]);
  std::printf("\n%-32s", "  ns per pixel");
  for (size_t c = 0; c < table.size(); ++c) {
    std::printf("%12.1f", rest[c] * 1e6 / (sizes[c] * 1e6));
  }
  std::printf("\n");

  {
    // The photograph's corners disagree, so stage A does not run on it; time it on a product
    // shot: a 4000 x 3000 light background flooded from the border around a dark subject.
    const uint32_t w = 4000;
    const uint32_t h = 3000;
    RgbPixels plain{w, h, std::vector<uint8_t>(size_t{w} * h * 3, 245)};
    for (uint32_t y = 800; y < 2600; ++y) {
      for (uint32_t x = 1200; x < 2800; ++x) {
        uint8_t* p = plain.data.data() + (size_t{y} * w + x) * 3;
        p[0] = 40;
        p[1] = 60;
        p[2] = 90;
      }
    }
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
      RgbaPixels r{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 255)};
      const auto t0 = Clock::now();
      remove_general_connected_background(r, plain, GrayMask{w, h, std::vector<uint8_t>(size_t{w} * h, 0)});
      best = std::min(best, ms_since(t0));
    }
    std::printf("A connected background on a 4000x3000 plain background: %.1f ms\n", best);
  }

  if (batch_files > 0) {
    const fs::path root = fs::temp_directory_path() / ("morla-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "in");
    for (int i = 0; i < batch_files; ++i) {
      const auto jpeg = photo_jpeg(source, batch_mp, 100 + static_cast<uint32_t>(i));
      std::ofstream(root / "in" / ("photo" + std::to_string(i) + ".jpg"), std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    AppPaths paths;
    paths.resource_dir = kSource;
    const auto t0 = Clock::now();
    const auto result = batch(paths, (root / "in").string(), (root / "out").string(), "fast",
                              "general", true);
    const double secs = ms_since(t0) / 1000.0;
    if (!result) {
      std::printf("batch failed: %s\n", result.error().c_str());
    } else {
      std::printf("batch: %d files of %.0f MP, %llu written, %zu failed, %.1f s, %.2f files/s\n",
                  batch_files, batch_mp, static_cast<unsigned long long>(result->processed),
                  result->failed.size(), secs, result->processed / secs);
    }
    fs::remove_all(root);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory: %.0f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
