// What a user waits for: `process` called exactly as the application calls it (a fresh model
// session for every image, memory allocated as the application allocates it), on a real
// photograph and a real graphic scaled to 1, 4, 12 and 16 megapixels, in modes "general" and
// "logo". For every call it prints the wall time, the CPU time of all threads (user and system),
// the minor page faults, the peak resident memory above what the process held before the call,
// and the ratio to one warm run of the same model. Then one call of each kind split into its
// stages (decode, the session load with the model's input made beside it, the first model run of
// that session, the mode's pipeline, the PNG encode, the wait for the session's release, which
// runs on a thread of its own from the end of the model run), and a folder batch for the
// throughput of one session over many files.
//
//   process_bench [--sizes 1,4,12,16] [--modes general,logo] [--images photo,graphic]
//                 [--repeats N] [--quality fast] [--photo FILE] [--graphic FILE]
//                 [--resources DIR] [--save DIR] [--no-stages] [--batch N]
//
// The images default to cases of the development evaluation set in ~/.cache/morla-dev-eval (a
// subject photographed on a real background, and a graphic printed on a real texture); any image
// file serves. Each is scaled with Lanczos3 to the size asked for (aspect kept) and handed over
// as the file a user would pick: the photograph as a JPEG of quality 92, the graphic as a PNG.
// --save writes those files to DIR, so that another program can be timed on the same bytes. The
// first call of the process also creates the runtime environment; it is reported apart. Run by
// hand on a Release build.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inference/batch.h"
#include "inference/core_fixtures.h"  // test image writers, shared with the tests
#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "inference/imaging/png_export.h"
#include "inference/modes/logo/apparel_print.h"
#include "inference/modes/logo/graphic_cutout.h"
#include "inference/modes/logo/logo_plain.h"
#include "inference/pipeline.h"
#include "inference/process.h"
#include "inference/runtime/processor.h"
#include "models/catalogue.h"
#include "usage.h"

using namespace morla;
namespace fs = std::filesystem;
using bench::measure;
using bench::median;
using bench::Usage;

namespace {

struct Options {
  std::vector<double> sizes{1, 4, 12, 16};
  std::vector<std::string> modes{"general", "logo"};
  std::vector<std::string> images{"photo", "graphic"};
  int repeats = 3;
  std::string quality = "fast";
  fs::path photo;
  fs::path graphic;
  fs::path resources;
  fs::path save;
  bool stages = true;
  int batch_files = 8;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The image scaled to about `megapixels`, as the file a user would pick.
std::vector<uint8_t> image_file(const RgbPixels& source, double megapixels, bool jpeg,
                                uint32_t& w, uint32_t& h) {
  const RgbPixels scaled = bench::scaled_to(source, megapixels);
  w = scaled.width;
  h = scaled.height;
  if (jpeg) return morla::testing::make_jpeg(w, h, 3, scaled.data, 92);
  return morla::testing::make_png(w, h, 8, 2, scaled.data);
}

// The row of one call: its usage, and its wall and CPU time as multiples of those of one warm
// model run (on a busy machine the CPU ratio moves much less than the wall-clock one).
void print_usage_row(const std::string& label, const Usage& u, double pixels, const Usage& model) {
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("  %-28s %9.0f %8.0f %8.0f %9ld %8.0f %7.2f %7.2f %8.0f\n", label.c_str(), u.wall_ms,
              u.user_ms, u.sys_ms, u.minflt, u.peak_mb, ratio(u.wall_ms, model.wall_ms),
              ratio(u.user_ms + u.sys_ms, model.user_ms + model.sys_ms), u.wall_ms * 1e6 / pixels);
}

void print_header(const char* first) {
  std::printf("  %-28s %9s %8s %8s %9s %8s %7s %7s %8s\n", first, "wall ms", "user ms", "sys ms",
              "faults", "peak MB", "x model", "x cpu", "ns/px");
}

// One warm run of the model: a session loaded once, run three times to warm up, then the median
// of three timed runs. `network_side` becomes the side of the model's output, the side its
// network runs at (a file may resize its input inside the graph, as the included ones do).
Usage warm_model_run(const fs::path& model, const ModelDefinition& def, int64_t& network_side) {
  network_side = 0;
  auto p = Processor::load(model, def.input_size, def.apply_sigmoid);
  if (!p) {
    std::printf("model load failed: %s\n", p.error().c_str());
    return {};
  }
  const uint32_t s = def.input_size;
  const std::vector<float> tensor(size_t{3} * s * s, 0.1f);
  const int64_t shape[4] = {1, 3, s, s};
  for (int i = 0; i < 3; ++i) {
    auto output = p->run(tensor, shape);
    if (output && !output->shape.empty()) network_side = output->shape.back();
  }
  std::vector<Usage> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(measure([&] { (void)p->run(tensor, shape); }));
  return median(runs);
}

struct StageRow {
  std::string name;
  Usage usage;
};

// One call of process, stage by stage, as process_with_model and process_loaded run them.
std::vector<StageRow> stages(const std::vector<uint8_t>& file, const fs::path& model,
                             const ModelDefinition& def, const std::string& mode) {
  std::vector<StageRow> rows;
  auto step = [&](const std::string& name, const std::function<void()>& fn) {
    rows.push_back({name, measure(fn)});
  };
  DecodedImage image;
  step("decode", [&] { image = decode_image_limited(file).value(); });
  // As in process_with_model, the session loads on a thread of its own while this one converts
  // the image to RGB, makes the model's input and, outside mode "logo", converts the image to
  // RGBA.
  std::optional<Processor> processor;
  RgbPixels colours;
  RgbaPixels rgba;
  std::optional<ModelInput> input;
  step("session load | RGB, input, RGBA", [&] {
    std::thread loading([&] {
      processor.emplace(Processor::load(model, def.input_size, def.apply_sigmoid).value());
    });
    colours = to_rgb8(image);
    input.emplace(model_input(colours, def.input_size).value());
    if (mode != "logo") {
      rgba = to_rgba8(image);
      image = DecodedImage{};
    }
    loading.join();
  });
  GrayMask mask;
  // As in process_with_model, the session is released on a thread of its own after its run.
  std::thread releasing;
  step("infer_mask (first run)", [&] {
    mask = infer_mask(*processor, *input, [&] {
      releasing = std::thread([&] { processor.reset(); });
    }).value();
  });
  input.reset();
  RgbaPixels result;
  if (mode == "logo") {
    bool plain = false;
    std::optional<ApparelPrint> print;
    step("plain background test", [&] { plain = has_plain_light_background(colours); });
    step("apparel print search", [&] { print = extract_apparel_print_mask(colours, mask); });
    if (plain || print) {
      std::printf("  (the graphic has a plain background or a print: not the graphic cutout)\n");
      releasing.join();
      return rows;
    }
    step("graphic cutout",
         [&] { result = process_logo_hybrid(std::move(colours), std::move(mask)); });
  } else {
    step("compose + refine", [&] {
      result = general_result(rgba, colours, mask, true, def.input_size);
    });
  }
  step("encode_png_300_dpi", [&] { (void)encode_png_300_dpi(result).value(); });
  step("wait for the release", [&] { releasing.join(); });
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "process_bench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--sizes") {
      opt.sizes.clear();
      for (const auto& s : split(value())) opt.sizes.push_back(std::atof(s.c_str()));
    } else if (a == "--modes") {
      opt.modes = split(value());
    } else if (a == "--images") {
      opt.images = split(value());
    } else if (a == "--repeats") {
      opt.repeats = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--quality") {
      opt.quality = value();
    } else if (a == "--photo") {
      opt.photo = value();
    } else if (a == "--graphic") {
      opt.graphic = value();
    } else if (a == "--resources") {
      opt.resources = value();
    } else if (a == "--save") {
      opt.save = value();
    } else if (a == "--no-stages") {
      opt.stages = false;
    } else if (a == "--batch") {
      opt.batch_files = std::atoi(value().c_str());
    } else {
      std::fprintf(stderr,
                   "usage: process_bench [--sizes 1,4,12,16] [--modes general,logo] "
                   "[--images photo,graphic] [--repeats N] [--quality Q] [--photo FILE] "
                   "[--graphic FILE] [--resources DIR] [--save DIR] [--no-stages] [--batch N]\n");
      return 2;
    }
  }
  if (opt.photo.empty()) opt.photo = bench::default_photo();
  if (opt.graphic.empty()) opt.graphic = bench::default_graphic();

  AppPaths paths = resolve_app_paths();
  if (!opt.resources.empty()) paths.resource_dir = opt.resources;
  const auto def = definition(opt.quality);
  if (!def) {
    std::printf("%s\n", def.error().c_str());
    return 1;
  }
  const auto model = model_path(paths, **def);
  if (!model || !fs::is_regular_file(*model)) {
    std::printf("the model of \"%s\" is missing: run scripts/setup.sh\n", opt.quality.c_str());
    return 1;
  }
  if (!opt.save.empty()) fs::create_directories(opt.save);

  struct Source {
    std::string kind;
    RgbPixels pixels;
    bool jpeg;
  };
  std::vector<Source> sources;
  for (const auto& kind : opt.images) {
    const fs::path file = kind == "photo" ? opt.photo : opt.graphic;
    auto decoded = decode_image_limited(bench::read_file(file));
    if (!decoded) {
      std::printf("%s: %s (skipped)\n", file.c_str(), decoded.error().c_str());
      continue;
    }
    sources.push_back({kind, to_rgb8(*decoded), kind == "photo"});
    std::printf("%s: %s (%u x %u)\n", kind.c_str(), file.c_str(), decoded->width, decoded->height);
  }

  // The application's first image also creates the runtime environment: shown apart.
  if (!sources.empty()) {
    uint32_t w = 0, h = 0;
    const auto file = image_file(sources[0].pixels, 1.0, sources[0].jpeg, w, h);
    const Usage first = measure([&] { (void)process(paths, file, opt.quality, "general", true).value(); });
    std::printf("first call of the process (1 MP %s, general): %.0f ms, sys %.0f ms, %ld faults\n",
                sources[0].kind.c_str(), first.wall_ms, first.sys_ms, first.minflt);
  }
  int64_t network_side = 0;
  const Usage model_run = warm_model_run(*model, **def, network_side);
  std::printf("one warm run of %s (input %u, network at %lld): %.0f ms, cpu %.0f ms\n\n",
              (*model).filename().c_str(), (*def)->input_size, static_cast<long long>(network_side),
              model_run.wall_ms, model_run.user_ms + model_run.sys_ms);

  std::printf("process as the application calls it, quality \"%s\", refine on, median of %d\n",
              opt.quality.c_str(), opt.repeats);
  print_header("image, mode, size");
  struct Case {
    const Source* source;
    std::string mode;
    double mp;
    std::vector<uint8_t> file;
    uint32_t w, h;
  };
  std::vector<Case> cases;
  for (const auto& src : sources) {
    for (double mp : opt.sizes) {
      uint32_t w = 0, h = 0;
      const auto file = image_file(src.pixels, mp, src.jpeg, w, h);
      if (!opt.save.empty()) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%gmp.%s", src.kind.c_str(), mp, src.jpeg ? "jpg" : "png");
        write_file(opt.save / name, file);
      }
      for (const auto& mode : opt.modes) cases.push_back({&src, mode, mp, file, w, h});
    }
  }
  for (const auto& c : cases) {
    std::vector<Usage> runs;
    for (int r = 0; r < opt.repeats; ++r) {
      runs.push_back(measure([&] {
        auto png = process(paths, c.file, opt.quality, c.mode, true);
        if (!png) std::printf("  process failed: %s\n", png.error().c_str());
      }));
    }
    char label[96];
    std::snprintf(label, sizeof label, "%s %s %ux%u", c.source->kind.c_str(), c.mode.c_str(), c.w, c.h);
    print_usage_row(label, median(runs), static_cast<double>(c.w) * c.h, model_run);
    std::fflush(stdout);
  }

  if (opt.stages) {
    for (const auto& c : cases) {
      if (c.mp != opt.sizes.back() && c.mp != 12) continue;
      std::printf("\nstages of one call: %s, mode \"%s\", %u x %u\n", c.source->kind.c_str(),
                  c.mode.c_str(), c.w, c.h);
      print_header("stage");
      double total = 0;
      for (const auto& row : stages(c.file, *model, **def, c.mode)) {
        print_usage_row(row.name, row.usage, static_cast<double>(c.w) * c.h, model_run);
        total += row.usage.wall_ms;
      }
      std::printf("  %-28s %9.0f\n", "sum", total);
      std::fflush(stdout);
    }
  }

  if (opt.batch_files > 0 && !sources.empty()) {
    const fs::path root = fs::temp_directory_path() / ("morla-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "in");
    uint32_t w = 0, h = 0;
    const auto file = image_file(sources[0].pixels, 1.0, sources[0].jpeg, w, h);
    for (int i = 0; i < opt.batch_files; ++i)
      write_file(root / "in" / ("image" + std::to_string(i) + (sources[0].jpeg ? ".jpg" : ".png")), file);
    for (const auto& mode : opt.modes) {
      Result<BatchResult> result = fail("not run");
      const Usage u = measure([&] {
        result = batch(paths, (root / "in").string(), (root / ("out-" + mode)).string(), opt.quality,
                       mode, true);
      });
      if (!result) {
        std::printf("batch failed: %s\n", result.error().c_str());
        continue;
      }
      std::printf("\nbatch, mode \"%s\": %d files of 1 MP (%s), %.1f s, %.2f files/s, sys %.0f ms, "
                  "%ld faults\n",
                  mode.c_str(), opt.batch_files, sources[0].kind.c_str(), u.wall_ms / 1e3,
                  result->processed / (u.wall_ms / 1e3), u.sys_ms, u.minflt);
    }
    fs::remove_all(root);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\npeak memory of the process: %.0f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}
