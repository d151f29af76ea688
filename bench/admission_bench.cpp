// The engine's admission under load, as the window loads it: requests sent together through the
// command dispatcher, each with its argument text as the page sends it. Each scenario runs in a
// child process of its own and prints every request's answer (a result, or the text that
// refused it), the wall time, and the process's peak resident memory (VmHWM, everything the
// process held, the requests' argument texts included) against the budget of the engine's
// admission (half of the physical memory).
//
//   admission_bench [scenario...]
//
// Scenarios (all by default):
//   alone    one 14000 x 14000 all-black PNG in mode "logo"
//   mixed    that image and two 10000 x 10000 all-black PNGs in mode "logo", at once
//   three    three 10000 x 10000 all-black PNGs in mode "logo", at once
//   fifty    fifty 12-megapixel photos (a fixture photo enlarged, JPEG) in mode "general", at once
//
// The included models are used. Run by hand on a Release build, alone on the machine: the
// scenarios are meant to fill the budget.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "inference/core_fixtures.h"  // test image writers, shared with the tests
#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "lib/command.h"
#include "lib/commands/admission.h"
#include "lib/commands/byte_list.h"
#include "models/app_paths.h"

using namespace morla;
namespace fs = std::filesystem;

namespace {

constexpr double kGB = 1e9;

uint64_t status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

struct Image {
  std::string label;
  std::vector<uint8_t> bytes;
  std::string mode, quality;
};

Image black(uint32_t side) {
  return {std::to_string(side) + " x " + std::to_string(side) + " black PNG", testing::make_zero_png(side, side, 2, 3),
          "logo", "logo"};
}

Image photo_12mp() {
  const fs::path source = fs::path(MORLA_SOURCE_DIR) / "tests/fixtures/photos/chelsea.jpg";
  std::ifstream in(source, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const RgbPixels big = resize_lanczos3(to_rgb8(decode_image_limited(bytes).value()), 4000, 3000);
  return {"4000 x 3000 photo", testing::make_jpeg(4000, 3000, 3, big.data, 90), "general", "fast"};
}

// Sends every image at once and waits for all answers.
void run(const std::vector<Image>& images) {
  AppPaths paths = resolve_app_paths();
  paths.resource_dir = fs::path(MORLA_SOURCE_DIR);
  const uint64_t budget = engine_admission().budget();
  std::vector<std::string> args;
  for (const Image& image : images) {
    args.push_back(R"({"bytes":)" + write_byte_list(image.bytes) + R"(,"quality":")" + image.quality +
                   R"(","removalMode":")" + image.mode + R"(","refineEdges":true})");
  }
  std::vector<std::promise<Result<std::string>>> done(images.size());
  std::vector<double> answered_s(images.size());
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < images.size(); ++i) {
    command_dispatcher(CommandRequest{"process_image", std::move(args[i]), paths,
                                      [&done, &answered_s, start, i](Result<std::string> reply) {
                                        answered_s[i] = std::chrono::duration<double>(
                                                            std::chrono::steady_clock::now() - start)
                                                            .count();
                                        done[i].set_value(std::move(reply));
                                      }});
  }
  std::map<std::string, int> answers;
  for (size_t i = 0; i < images.size(); ++i) {
    const Result<std::string> reply = done[i].get_future().get();
    const std::string answer = reply.ok() ? "a PNG" : "refused: " + reply.error();
    if (images.size() <= 3) {
      std::printf("  %-22s %-6s after %6.1f s: %s\n", images[i].label.c_str(), images[i].mode.c_str(), answered_s[i],
                  answer.c_str());
    }
    ++answers[images[i].label + " " + images[i].mode + ": " + answer];
  }
  if (images.size() > 3) {
    for (const auto& [answer, count] : answers) std::printf("  %d x %s\n", count, answer.c_str());
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t peak = status_bytes("VmHWM");
  std::printf("  all %zu answered in %.1f s; peak resident memory %.2f GB, budget %.2f GB: %s\n", images.size(),
              elapsed, static_cast<double>(peak) / kGB, static_cast<double>(budget) / kGB,
              peak <= budget ? "within" : "OVER");
}

void scenario(const std::string& name) {
  std::vector<Image> images;
  if (name == "alone") {
    images.push_back(black(14000));
  } else if (name == "mixed") {
    images = {black(14000), black(10000), black(10000)};
  } else if (name == "three") {
    images = {black(10000), black(10000), black(10000)};
  } else if (name == "fifty") {
    const Image photo = photo_12mp();
    images.assign(50, photo);
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", name.c_str());
    std::exit(2);
  }
  run(images);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names(argv + 1, argv + argc);
  if (names.empty()) names = {"alone", "mixed", "three", "fifty"};
  for (const std::string& name : names) {
    std::printf("%s\n", name.c_str());
    std::fflush(stdout);
    // A fresh process per scenario, so that each peak is its own; the parent starts no thread.
    const pid_t child = ::fork();
    if (child == 0) {
      scenario(name);
      std::fflush(stdout);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  the scenario ended abnormally (%d)\n", status);
  }
  return 0;
}
