// End-to-end regression on real photographs: general mode with the included "fast" model, through
// `process` and through `batch`, compared with the alpha channels stored beside the photographs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "inference/batch.h"
#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "inference/process.h"

namespace morla {
namespace {
namespace fs = std::filesystem;

const fs::path kSource = MORLA_SOURCE_DIR;
const fs::path kPhotos = kSource / "tests" / "fixtures" / "photos";
const char* const kNames[] = {"astronaut", "chelsea", "coffee"};

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

AppPaths bundled_paths() {
  AppPaths paths;
  paths.resource_dir = kSource;
  return paths;
}

bool model_present() {
  return fs::is_regular_file(kSource / "resources" / "models" / "u2netp.onnx");
}

// Compares a result PNG's alpha with the stored one. The model runtime may differ in the last
// bits between processors, and the thresholds of the refinement can turn such a difference into
// a visible one at a few edge pixels; a broken pipeline changes far more.
void expect_alpha_close(const std::vector<uint8_t>& result_png, const std::string& name) {
  SCOPED_TRACE(name);
  auto result = decode_image_limited(result_png);
  auto expected = decode_image_limited(read_file(kPhotos / (name + ".alpha.png")));
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(expected.ok()) << expected.error();
  const RgbaPixels got = to_rgba8(*result);
  const RgbPixels want = to_rgb8(*expected);
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  const size_t n = size_t{got.width} * got.height;
  double total = 0;
  size_t far = 0;
  size_t opaque = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = std::abs(int{got.data[i * 4 + 3]} - int{want.data[i * 3]});
    total += d;
    far += d > 64;
    opaque += want.data[i * 3] == 255;
  }
  EXPECT_LE(total / static_cast<double>(n), 2.0) << "mean alpha difference";
  EXPECT_LE(static_cast<double>(far), 0.01 * static_cast<double>(n)) << "pixels far apart";
  // The stored results themselves are no empty or full masks.
  EXPECT_GT(opaque, n / 10);
  EXPECT_LT(opaque, n * 9 / 10);
}

// The included model takes seconds per run, so `process` gets one photograph (a person, which
// also goes through the scene stages) and the batch all of them with one session.
TEST(Photos, GeneralModeThroughProcess) {
  if (!model_present()) GTEST_SKIP() << "resources/models/u2netp.onnx is not built; run scripts/setup.sh";
  const auto png = process(bundled_paths(), read_file(kPhotos / "astronaut.jpg"), "fast",
                           "general", true);
  ASSERT_TRUE(png.ok()) << png.error();
  expect_alpha_close(*png, "astronaut");
}

TEST(Photos, GeneralModeThroughBatch) {
  if (!model_present()) GTEST_SKIP() << "resources/models/u2netp.onnx is not built; run scripts/setup.sh";
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("morla-photos-" + std::to_string(rd()));
  fs::create_directories(root / "in");
  for (const char* name : kNames) {
    fs::copy_file(kPhotos / (std::string(name) + ".jpg"), root / "in" / (std::string(name) + ".jpg"));
  }
  const auto result = batch(bundled_paths(), (root / "in").string(), (root / "out").string(), "fast",
                            "general", true);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->processed, 3u);
  EXPECT_TRUE(result->failed.empty());
  for (const char* name : kNames) {
    expect_alpha_close(read_file(root / "out" / (std::string(name) + "-no-background.png")), name);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace morla
