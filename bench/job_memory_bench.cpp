// Peak memory of one engine job, the figure the engine's admission counts each job at
// (kEngineJobBytes in src/lib/commands/admission.h). Each row runs one `process_image` call
// through the command dispatcher, as the window sends it, on a 4000 x 3000 photo (a fixture photo
// enlarged, written as JPEG), in a child process of its own, and prints how far the child's peak
// resident memory rose above what it held before the call.
//
//   job_memory_bench [width height [data folder]]
//
// Downloaded models are looked for in the user's data folder, or in the "models" folder of the
// data folder given; rows whose model is not installed are skipped with a note.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "inference/core_fixtures.h"  // test image writers, shared with the tests
#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "lib/command.h"
#include "lib/commands/admission.h"
#include "lib/commands/byte_list.h"
#include "models/app_paths.h"
#include "models/catalogue.h"

using namespace morla;
namespace fs = std::filesystem;

namespace {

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

std::vector<uint8_t> large_photo(uint32_t w, uint32_t h) {
  const fs::path source = fs::path(MORLA_SOURCE_DIR) / "tests/fixtures/photos/chelsea.jpg";
  std::ifstream in(source, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const RgbPixels small = to_rgb8(decode_image_limited(bytes).value());
  const RgbPixels big = resize_lanczos3(small, w, h);
  return testing::make_jpeg(w, h, 3, big.data, 90);
}

// Runs one call in this (child) process and returns the rise of the peak above the memory held
// before it, or a negative number with the error printed.
double job_peak_mib(const AppPaths& paths, const std::string& args) {
  const uint64_t before = status_bytes("VmRSS");
  std::promise<Result<std::string>> done;
  CommandRequest request{"process_image", args, paths,
                         [&done](Result<std::string> reply) { done.set_value(std::move(reply)); }};
  command_dispatcher(std::move(request));
  const Result<std::string> reply = done.get_future().get();
  if (!reply.ok()) {
    std::fprintf(stderr, "  %s\n", reply.error().c_str());
    return -1;
  }
  return static_cast<double>(status_bytes("VmHWM") - before) / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t w = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[1])) : 4000;
  const uint32_t h = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : 3000;
  AppPaths paths = resolve_app_paths();
  paths.resource_dir = fs::path(MORLA_SOURCE_DIR);
  if (argc > 3) paths.local_data_dir = fs::path(argv[3]);
  const std::vector<uint8_t> photo = large_photo(w, h);
  const std::string bytes = write_byte_list(photo);

  std::printf("one process_image of a %u x %u JPEG (%zu bytes); counted per job: %.0f MiB\n", w, h, photo.size(),
              static_cast<double>(kEngineJobBytes) / (1 << 20));
  std::printf("%-10s %-10s %14s\n", "mode", "model", "peak rise MiB");
  const struct {
    const char* mode;
    const char* quality;
  } rows[] = {{"general", "fast"}, {"general", "balanced"}, {"logo", "logo"}, {"portrait", "fast"}};
  for (const auto& row : rows) {
    const auto* model = *definition(std::string(row.mode) == "portrait" ? "portrait" : row.quality);
    if (!is_installed_file(*model_path(paths, *model))) {
      std::printf("%-10s %-10s %14s\n", row.mode, std::string(model->id).c_str(), "(not installed)");
      continue;
    }
    const std::string args = R"({"bytes":)" + bytes + R"(,"quality":")" + row.quality + R"(","removalMode":")" +
                             row.mode + R"(","refineEdges":true})";
    std::fflush(stdout);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      const double peak = job_peak_mib(paths, args);
      const bool sent = ::write(pipe_fds[1], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
      ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    double peak = -1;
    if (::read(pipe_fds[0], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) peak = -1;
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    if (peak < 0) {
      std::printf("%-10s %-10s %14s\n", row.mode, std::string(model->id).c_str(), "(failed)");
    } else {
      std::printf("%-10s %-10s %14.0f\n", row.mode, std::string(model->id).c_str(), peak);
    }
  }
  return 0;
}
