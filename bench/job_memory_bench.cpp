// Peak memory of one engine job, the figures the engine's admission estimates each job from
// (kModelMemory and kModeMemory in src/inference/job_memory.h). Every measurement sends one
// request through the command dispatcher, as the window sends it, in a child process of its own,
// and takes how far the child's peak resident memory rose above what it held before the call.
//
// 1. Sessions: for every installed model, one `process_image` of a 64 x 48 photo in mode
//    "general": the session, one run at the model's input size and the model's planes.
// 2. Modes: for every mode and every installed model it runs with ("portrait" only with the face
//    parser, the others with every other model), at each size, a photograph (a fixture photo
//    enlarged with Lanczos3, written as a JPEG of quality 90) and an all-black PNG, each sent as
//    one `process_image` and as the one file of a `batch_process` (which keeps its session for
//    the whole run and exports every result). The face cutout needs a face: a portrait drawn in
//    the colours of the face-parser-like test model stands in for both images in that mode. Each
//    row prints the four peaks and the estimate counted today, and fits a fixed part plus bytes
//    per pixel to the largest of the four: the slope by least squares over the larger half of the
//    sizes, rounded up, the fixed part raised until no peak lies above the line.
// 3. The tables to paste into job_memory.h: each model's session, and for each mode the largest
//    fixed part beyond the session and the largest slope over its models.
//
//   job_memory_bench [--sizes 3,12,24,48] [--data FOLDER]
//
// Downloaded models are looked for in the user's data folder, or in the "models" folder of the
// data folder given (a folder whose models/face-parser-resnet18.onnx is the test model
// face_parser_512.onnx measures the face cutout's own memory); rows whose model is not installed
// are skipped with a note. Run by hand on a Release build, alone on the machine: the largest
// rows hold several gigabytes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "inference/core_fixtures.h"  // test image writers, shared with the tests
#include "inference/face_scene.h"
#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "inference/job_memory.h"
#include "lib/command.h"
#include "lib/commands/byte_list.h"
#include "models/app_paths.h"
#include "models/catalogue.h"

using namespace morla;
namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1 << 20;

// A "<key>: <n> kB" line of /proc/self/status, in bytes.
uint64_t status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// A fixture photo enlarged to w x h, as a JPEG.
std::vector<uint8_t> photo_jpeg(uint32_t w, uint32_t h) {
  const fs::path source = fs::path(MORLA_SOURCE_DIR) / "tests/fixtures/photos/chelsea.jpg";
  std::ifstream in(source, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const RgbPixels photo = to_rgb8(decode_image_limited(bytes).value());
  return testing::make_jpeg(w, h, 3, resize_lanczos3(photo, w, h).data, 90);
}

// The drawn portrait of the face cutout's tests enlarged to w x h, as a JPEG.
std::vector<uint8_t> portrait_jpeg(uint32_t w, uint32_t h) {
  return testing::make_jpeg(w, h, 3, resize_triangle(testing::portrait(), w, h).data, 95);
}

// Sends one request in this (child) process and returns the rise of the peak above the memory
// held before it, or a negative number with the error printed.
double request_peak(const AppPaths& paths, const std::string& name, const std::string& args) {
  const uint64_t before = status_bytes("VmRSS");
  std::promise<Result<std::string>> done;
  CommandRequest request{name, args, paths, [&done](Result<std::string> reply) { done.set_value(std::move(reply)); }};
  command_dispatcher(std::move(request));
  const Result<std::string> reply = done.get_future().get();
  if (!reply.ok()) {
    std::fprintf(stderr, "  %s\n", reply.error().c_str());
    return -1;
  }
  if (name == "batch_process" && reply->find("\"failed\":[]") == std::string::npos) {
    std::fprintf(stderr, "  %s\n", reply->c_str());
    return -1;
  }
  return static_cast<double>(status_bytes("VmHWM") - before);
}

// Runs `measure` in a child process and returns what it returns.
template <class Measure>
double in_child(Measure measure) {
  std::fflush(stdout);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const double peak = measure();
    const bool sent = ::write(pipe_fds[1], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  double peak = -1;
  if (::read(pipe_fds[0], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) peak = -1;
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return peak;
}

struct Options {
  std::vector<double> sizes{3, 12, 24, 48};
  std::optional<fs::path> data;
};

// One job's peak: the image as the window sends it, or as the one file of a folder run. The
// image is made in the child (`make_image`), so that the parent never starts the engine's
// threads, which a forked child would not have.
class Jobs {
 public:
  explicit Jobs(AppPaths paths) : paths_(std::move(paths)) {
    char pattern[] = "/tmp/morla-job-memory-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~Jobs() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  double peak(const std::function<std::vector<uint8_t>()>& make_image, const char* extension,
              std::string_view quality, std::string_view mode, bool folder) {
    const std::string tail = R"(,"quality":)" + nlohmann::json(quality).dump() + R"(,"removalMode":)" +
                             nlohmann::json(mode).dump() + R"(,"refineEdges":true})";
    return in_child([&] {
      const std::vector<uint8_t> image = make_image();
      if (!folder) return request_peak(paths_, "process_image", R"({"bytes":)" + write_byte_list(image) + tail);
      fs::remove_all(root_ / "in");
      fs::remove_all(root_ / "out");
      fs::create_directories(root_ / "in");
      fs::create_directories(root_ / "out");
      std::ofstream(root_ / "in" / (std::string("image.") + extension), std::ios::binary)
          .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
      const std::string args = R"({"inputDirectory":)" + nlohmann::json((root_ / "in").string()).dump() +
                               R"(,"outputDirectory":)" + nlohmann::json((root_ / "out").string()).dump() + tail;
      return request_peak(paths_, "batch_process", args);
    });
  }

 private:
  AppPaths paths_;
  fs::path root_;
};

struct Fit {
  uint64_t fixed = 0;  // the whole fixed part, session included
  uint64_t bytes_per_pixel = 0;
};

// The slope by least squares over the larger half of the points (at small sizes the session
// phase, before the engine releases the session, sets the peak and hides the mode's slope),
// rounded up; the intercept raised until every point lies on or below the line.
Fit fit(const std::vector<std::pair<double, double>>& points) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = points.size() / 2; i < points.size(); ++i) {
    const auto& [x, y] = points[i];
    n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double denominator = n * sxx - sx * sx;
  const double slope = denominator > 0 ? (n * sxy - sx * sy) / denominator : 0;
  Fit f;
  f.bytes_per_pixel = static_cast<uint64_t>(std::max(0.0, std::ceil(slope)));
  double fixed = 0;
  for (const auto& [x, y] : points) fixed = std::max(fixed, y - static_cast<double>(f.bytes_per_pixel) * x);
  f.fixed = static_cast<uint64_t>(std::ceil(fixed));
  return f;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      o.sizes.clear();
      std::stringstream in(argv[++i]);
      for (std::string item; std::getline(in, item, ',');) o.sizes.push_back(std::stod(item));
    } else if (a == "--data" && i + 1 < argc) {
      o.data = fs::path(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: job_memory_bench [--sizes 3,12,24,48] [--data FOLDER]\n");
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  AppPaths paths = resolve_app_paths();
  paths.resource_dir = fs::path(MORLA_SOURCE_DIR);
  if (opt.data) paths.local_data_dir = *opt.data;
  Jobs jobs(paths);

  std::vector<const ModelDefinition*> installed;
  for (const ModelDefinition& model : model_catalogue()) {
    if (is_installed_file(*model_path(paths, model))) {
      installed.push_back(&model);
    } else {
      std::printf("model %s: not installed, skipped\n", std::string(model.id).c_str());
    }
  }

  std::printf("\nsessions: one process_image of a 64 x 48 photo in mode general\n");
  std::printf("%-10s %10s %12s\n", "model", "peak MiB", "counted MiB");
  std::map<std::string_view, double> session;
  for (const ModelDefinition* model : installed) {
    session[model->id] = jobs.peak([] { return photo_jpeg(64, 48); }, "jpg", model->id, "general", false);
    const JobMemory counted = job_memory(*model, "general", {64, 48});
    std::printf("%-10s %10.0f %12.0f\n", std::string(model->id).c_str(), session[model->id] / kMiB,
                static_cast<double>(counted.bytes) / kMiB);
  }

  std::printf("\nmodes: peaks of a photo (JPEG) and a black PNG, as one process_image and as the file of a "
              "batch_process\n");
  std::printf("%-9s %-9s %6s %12s %12s %12s %12s %12s\n", "mode", "model", "MP", "image photo", "image black",
              "folder photo", "folder black", "counted");
  struct Row {
    std::string_view mode, model;
    Fit fit;
  };
  std::vector<Row> rows;
  for (const ModeMemory& mode : kModeMemory) {
    for (const ModelDefinition* model : installed) {
      const bool face = mode.removal_mode == "portrait";
      if (face != (model->id == "portrait")) continue;
      std::vector<std::pair<double, double>> points;
      for (double mp : opt.sizes) {
        const auto w = static_cast<uint32_t>(std::lround(std::sqrt(mp * 1e6 * 4 / 3)));
        const auto h = static_cast<uint32_t>(std::lround(w * 0.75));
        const double pixels = static_cast<double>(w) * h;
        const auto photo = [=] { return face ? portrait_jpeg(w, h) : photo_jpeg(w, h); };
        const auto black = [=] { return face ? portrait_jpeg(w, h) : testing::make_zero_png(w, h, 2, 3); };
        double peaks[4];
        for (int folder = 0; folder < 2; ++folder) {
          peaks[2 * folder] = jobs.peak(photo, "jpg", model->id, mode.removal_mode, folder != 0);
          peaks[2 * folder + 1] =
              face ? peaks[2 * folder] : jobs.peak(black, "png", model->id, mode.removal_mode, folder != 0);
        }
        const JobMemory counted = job_memory(*model, mode.removal_mode, {w, h});
        std::printf("%-9s %-9s %6.1f", std::string(mode.removal_mode).c_str(), std::string(model->id).c_str(),
                    pixels / 1e6);
        for (double peak : peaks) std::printf(" %12.0f", peak / kMiB);
        std::printf(" %12.0f MiB\n", static_cast<double>(counted.bytes) / kMiB);
        if (*std::min_element(peaks, peaks + 4) >= 0) points.emplace_back(pixels, *std::max_element(peaks, peaks + 4));
      }
      if (points.size() < 2) continue;
      const Fit f = fit(points);
      std::printf("%-9s %-9s fit: %.0f MiB + %llu bytes per pixel\n", std::string(mode.removal_mode).c_str(),
                  std::string(model->id).c_str(), static_cast<double>(f.fixed) / kMiB,
                  static_cast<unsigned long long>(f.bytes_per_pixel));
      rows.push_back({mode.removal_mode, model->id, f});
    }
  }

  std::printf("\nfor job_memory.h (MiB; the fixed part of a mode is beyond the session):\n");
  for (const ModelDefinition* model : installed) {
    std::printf("    {\"%s\", uint64_t{%.0f} << 20},\n", std::string(model->id).c_str(),
                std::ceil(session[model->id] / kMiB));
  }
  for (const ModeMemory& mode : kModeMemory) {
    bool measured = false;
    double fixed = 0;
    uint64_t slope = 0;
    for (const Row& row : rows) {
      if (row.mode != mode.removal_mode) continue;
      measured = true;
      fixed = std::max(fixed, static_cast<double>(row.fit.fixed) - session[row.model]);
      slope = std::max(slope, row.fit.bytes_per_pixel);
    }
    if (!measured) continue;
    std::printf("    {\"%s\", \"%s\", uint64_t{%.0f} << 20, %llu},\n", std::string(mode.removal_mode).c_str(),
                std::string(mode.name).c_str(), std::ceil(fixed / kMiB),
                static_cast<unsigned long long>(slope));
  }
  return 0;
}
