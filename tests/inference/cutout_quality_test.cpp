// Cut-out quality against independent truth: real cut-outs with their own alpha, composited on
// real backgrounds (tests/fixtures/cutouts/README), run through `process` with the included
// "fast" model and scored by the intersection over union of their masks (alpha > 0.5) with the
// truth. Each scene is one that the refinement once spoiled although the model had it right.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "inference/process.h"

namespace morla {
namespace {
namespace fs = std::filesystem;

// MORLA_SOURCE_DIR comes from the build. This must stay above kCutouts, which is built from it
// during static initialisation.
const fs::path kSource = MORLA_SOURCE_DIR;
const fs::path kCutouts = kSource / "tests" / "fixtures" / "cutouts";

// A file that cannot be opened gives an empty vector, not an error, so the failure surfaces only
// where the bytes are used.
std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The name is both the stem of the fixture files and the suffix of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct Scene {
  const char* name;
  const char* mode;
  double least_iou;
  const char* what;
};

// GoogleTest finds this through the namespace of Scene; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Scene& scene, std::ostream* os) { *os << scene.name; }

class CutoutQuality : public ::testing::TestWithParam<Scene> {};

TEST_P(CutoutQuality, AgreesWithTheTruth) {
  const Scene& scene = GetParam();
  SCOPED_TRACE(scene.what);
  ASSERT_TRUE(fs::is_regular_file(kSource / "resources" / "models" / "u2netp.onnx"))
      << "resources/models/u2netp.onnx is not built; run scripts/setup.sh";
  AppPaths paths;
  paths.resource_dir = kSource;
  const auto png = process(paths, read_file(kCutouts / (std::string(scene.name) + ".jpg")), "fast",
                           scene.mode, true);
  ASSERT_TRUE(png.ok()) << png.error();
  // The result is an encoded PNG, so it is decoded again and scored as a user of the file would
  // see it.
  const RgbaPixels got = to_rgba8(decode_image_limited(*png).value());
  // The true alpha is stored as an ordinary picture. Converting it to RGB fixes the stride at 3
  // bytes whatever the file's layout, and the first channel serves as the mask.
  const RgbPixels truth =
      to_rgb8(decode_image_limited(read_file(kCutouts / (std::string(scene.name) + ".alpha.png"))).value());
  ASSERT_EQ(got.width, truth.width);
  ASSERT_EQ(got.height, truth.height);
  // Counts the intersection and the union. If the truth has 100 pixels and the result covers 90 of
  // them plus 10 outside, both is 90, either is 110 and the score is 0.818, which fails a limit of
  // 0.9.
  size_t both = 0, either = 0;
  for (size_t i = 0; i < size_t{got.width} * got.height; ++i) {
    const bool a = got.data[i * 4 + 3] > 127;
    const bool b = truth.data[i * 3] > 127;
    both += a && b;
    either += a || b;
  }
  // Two empty masks would make the division below 0 / 0.
  ASSERT_GT(either, 0u);
  EXPECT_GE(static_cast<double>(both) / static_cast<double>(either), scene.least_iou);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, CutoutQuality,
    ::testing::Values(
        Scene{"rooster", "general", 0.9,
              "a rooster on a sunset sky whose corners agree: the backdrop flood took the bird "
              "along with the sky, leaving nothing"},
        Scene{"voyager", "general", 0.85,
              "a space probe with long thin booms on a busy picture: the flood and the row-by-row "
              "isolation cut it apart"},
        Scene{"badge_on_leather", "logo", 0.9,
              "a badge on saturated red leather: the colour evidence kept the whole leather, the "
              "result was the picture unchanged"},
        Scene{"outlined_trefoil", "logo", 0.9,
              "an outlined trefoil with a white fill on cream paper: the model keeps only the "
              "outline, the fill belongs to the shape"},
        Scene{"holed_clock", "logo", 0.93,
              "a clock ring on tinted wood: the colour evidence filled the ring, so the wood seen "
              "through it came back opaque"},
        Scene{"warm_tiger", "logo", 0.93,
              "a tiger's head with orange and cream fills on grey wood: the warm fills were taken "
              "for warm ground and faded, leaving the stripes"},
        Scene{"outlined_penguin", "logo", 0.95,
              "a penguin drawn in outlines with light fills on marble: the model drops the fills, "
              "which are no see-through holes and come back"}),
    [](const ::testing::TestParamInfo<Scene>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morla
