#include "inference/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "inference/modes/logo/graphic_cutout.h"
#include "inference/pipeline.h"
#include "inference/imaging/png_export.h"
#include "inference/runtime/processor.h"
#include "pixel_grids.h"

namespace morla {
namespace {
namespace fs = std::filesystem;

const fs::path kModels = MORLA_TEST_MODELS_DIR;

// A resource folder and a data folder in a fresh temporary directory; models are copied in from
// the generated test models under the catalogue's file names.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("morla-process-" + std::to_string(rd()));
    fs::create_directories(root_ / "res" / "resources" / "models");
    fs::create_directories(root_ / "data" / "models");
    paths_.resource_dir = root_ / "res";
    paths_.local_data_dir = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  void bundle(const std::string& test_model, const std::string& file) {
    fs::copy_file(kModels / test_model, root_ / "res" / "resources" / "models" / file);
  }
  void download(const std::string& test_model, const std::string& file) {
    fs::copy_file(kModels / test_model, root_ / "data" / "models" / file);
  }

  fs::path root_;
  AppPaths paths_;
};

// A 64 x 48 picture: a red square on a blue background.
std::vector<uint8_t> red_square_png() {
  RgbPixels rgb = testing::solid_rgb(64, 48, 20, 40, 200);
  testing::fill_rgb(rgb, 20, 12, 44, 36, 230, 30, 30);
  return encode_png_300_dpi(testing::rgba_of(rgb, 255)).value();
}

RgbaPixels decode_rgba(const std::vector<uint8_t>& png) {
  return to_rgba8(decode_image_limited(png).value());
}

const std::vector<uint8_t> kNotAnImage = {'h', 'e', 'l', 'l', 'o'};

TEST_F(ProcessTest, ChecksComeInTheirFixedOrder) {
  bundle("seg_red_320.onnx", "u2netp.onnx");
  download("seg_red_1024.onnx", "birefnet-general.onnx");
  std::ofstream(root_ / "data" / "models" / "birefnet-general-lite.onnx") << "not a model";
  const std::string data_models = (root_ / "data" / "models").string();
  const struct {
    const char* name;
    std::string quality;
    std::string mode;
    bool good_image;
    std::string want;
  } cases[] = {
      {"unknown id before the image", "Fast", "general", false, "Unknown quality mode: Fast"},
      {"empty id", "", "general", true, "Unknown quality mode: "},
      {"portrait forces the face parser", "max", "portrait", true,
       "Bundled model is missing: " + data_models + "/face-parser-resnet18.onnx"},
      {"missing file before the image", "portrait", "general", false,
       "Bundled model is missing: " + data_models + "/face-parser-resnet18.onnx"},
      {"image before the model load", "balanced", "general", false, "Cannot read image: "},
      {"image that does not decode", "fast", "general", false, "Cannot read image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = process(paths_, c.good_image ? red_square_png() : kNotAnImage, c.quality,
                             c.mode, true);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().substr(0, c.want.size()), c.want);
    if (c.want.back() != ' ') {
      EXPECT_EQ(got.error(), c.want);
    }
  }

  // A file that is no model fails with the runtime's own text once the image has decoded.
  const auto broken = process(paths_, red_square_png(), "balanced", "general", true);
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().empty());
  EXPECT_EQ(broken.error().find("Cannot read image"), std::string::npos);

  // The path resolver's failure comes before anything else about the model.
  const auto unresolved = process(AppPaths{}, red_square_png(), "fast", "general", true);
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error(), "resource directory is not set");
}

// A 120 x 150 portrait in the colours of the face-parser-like test model: a grey wall (a
// background class), a skin block with two eyes and a mouth (face classes).
std::vector<uint8_t> portrait_png() {
  RgbPixels rgb = testing::solid_rgb(120, 150, 192, 192, 192);
  testing::fill_rgb(rgb, 35, 40, 85, 110, 255, 200, 160);
  testing::fill_rgb(rgb, 45, 60, 53, 65, 255, 255, 255);
  testing::fill_rgb(rgb, 67, 60, 75, 65, 255, 255, 255);
  testing::fill_rgb(rgb, 52, 90, 68, 95, 255, 0, 0);
  return encode_png_300_dpi(testing::rgba_of(rgb, 255)).value();
}

TEST_F(ProcessTest, PortraitModeCutsTheFaceOutWithTheFaceParser) {
  bundle("seg_red_320.onnx", "u2netp.onnx");
  download("face_parser_512.onnx", "face-parser-resnet18.onnx");
  // The quality is ignored: "portrait" as the mode always loads the face parser.
  const auto png = process(paths_, portrait_png(), "fast", "portrait", false);
  ASSERT_TRUE(png.ok()) << png.error();
  const RgbaPixels out = decode_rgba(*png);
  ASSERT_EQ(out.width, 120u);
  ASSERT_EQ(out.height, 150u);
  EXPECT_EQ(testing::alpha_at(out, 60, 80), 255);
  EXPECT_EQ(testing::alpha_at(out, 2, 2), 0);
  EXPECT_EQ(testing::alpha_at(out, 20, 75), 0);
  EXPECT_EQ(testing::alpha_at(out, 118, 148), 0);

  // A picture without a face (skin on the wall, no eyes or mouth) fails with the face cutout's
  // own text.
  RgbPixels skin = testing::solid_rgb(64, 48, 192, 192, 192);
  testing::fill_rgb(skin, 20, 12, 44, 36, 255, 200, 160);
  const auto faceless = process(paths_, encode_png_300_dpi(testing::rgba_of(skin, 255)).value(),
                                "fast", "portrait", true);
  ASSERT_FALSE(faceless.ok());
  EXPECT_EQ(faceless.error(), "No face was detected. Try a clearer, front-facing photo.");
}

// Pictures for logo mode with the red-plane test model as the "logo" model, whose mask is the
// logistic function of the red plane, min-max normalised.
//
// A red logo on a page of the given colour, with a hole of the page's colour inside it and a
// dark spot that pulls the mask's minimum down.
std::vector<uint8_t> logo_on_page(uint8_t r, uint8_t g, uint8_t b) {
  RgbPixels rgb = testing::solid_rgb(64, 48, r, g, b);
  testing::fill_rgb(rgb, 20, 14, 44, 34, 250, 40, 40);
  testing::fill_rgb(rgb, 24, 18, 28, 24, r, g, b);
  testing::fill_rgb(rgb, 38, 28, 40, 30, 0, 40, 40);
  return encode_png_300_dpi(testing::rgba_of(rgb, 255)).value();
}

// On a light cyan page, whose red (120) keeps its mask below the garment level.
std::vector<uint8_t> logo_on_light_page() { return logo_on_page(120, 255, 255); }

// A T-shirt photo: a dark surround, a red shirt (sleeves wider than the body) over most of the
// picture and a light print.
std::vector<uint8_t> printed_shirt() {
  RgbPixels rgb = testing::solid_rgb(100, 100, 30, 30, 30);
  testing::fill_rgb(rgb, 10, 5, 90, 35, 230, 60, 60);
  testing::fill_rgb(rgb, 22, 35, 79, 95, 230, 60, 60);
  testing::fill_rgb(rgb, 35, 30, 65, 60, 200, 230, 120);
  return encode_png_300_dpi(testing::rgba_of(rgb, 255)).value();
}

TEST_F(ProcessTest, LogoModeOnAPlainLightPageClearsTheConnectedBackground) {
  bundle("seg_red_512.onnx", "logo.onnx");
  for (bool refine : {false, true}) {
    SCOPED_TRACE(refine);
    const auto png = process(paths_, logo_on_light_page(), "logo", "logo", refine);
    ASSERT_TRUE(png.ok()) << png.error();
    const RgbaPixels out = decode_rgba(*png);
    ASSERT_EQ(out.width, 64u);
    EXPECT_EQ(testing::alpha_at(out, 36, 18), 255);
    EXPECT_EQ(out.data[(18 * 64 + 36) * 4], 250);
    EXPECT_EQ(testing::alpha_at(out, 2, 2), 0);
    EXPECT_EQ(testing::alpha_at(out, 10, 40), 0);
    EXPECT_EQ(testing::alpha_at(out, 50, 24), 0);
    // The hole is beyond the border flood: the model mask decides there.
    EXPECT_GT(testing::alpha_at(out, 26, 21), 100);
  }
}

TEST_F(ProcessTest, LogoModeKeepsAPageTheModelIsSureOf) {
  bundle("seg_red_512.onnx", "logo.onnx");
  // The white page has the highest red, so the model is sure of the whole picture. A foreground
  // that fills its box is no garment (the logo is not cut out as its "print"), and the plain
  // background's flood may not clear what the model is sure of: the page stays.
  const auto png = process(paths_, logo_on_page(255, 255, 255), "logo", "logo", true);
  ASSERT_TRUE(png.ok()) << png.error();
  const RgbaPixels out = decode_rgba(*png);
  EXPECT_EQ(testing::alpha_at(out, 36, 18), 255);
  EXPECT_EQ(testing::alpha_at(out, 2, 2), 255);
  EXPECT_EQ(testing::alpha_at(out, 26, 21), 255);
}

TEST_F(ProcessTest, LogoModeOnAGarmentKeepsOnlyThePrint) {
  bundle("seg_red_512.onnx", "logo.onnx");
  const auto png = process(paths_, printed_shirt(), "logo", "logo", true);
  ASSERT_TRUE(png.ok()) << png.error();
  const RgbaPixels out = decode_rgba(*png);
  ASSERT_EQ(out.width, 100u);
  const auto pixel = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = out.data.data() + (size_t{y} * 100 + x) * 4;
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(pixel(50, 45), (std::vector<uint8_t>{200, 230, 120, 255}));
  EXPECT_EQ(testing::alpha_at(out, 20, 45), 0);  // the shirt
  EXPECT_EQ(testing::alpha_at(out, 50, 75), 0);
  EXPECT_EQ(testing::alpha_at(out, 2, 2), 0);    // the surround
}

TEST_F(ProcessTest, LogoModeElsewhereGivesTheGraphicCutout) {
  bundle("seg_red_512.onnx", "logo.onnx");
  // A red square on a dark blue page: no light background, no garment.
  const std::vector<uint8_t> input = red_square_png();
  const auto png = process(paths_, input, "logo", "logo", true);
  ASSERT_TRUE(png.ok()) << png.error();

  const DecodedImage image = decode_image_limited(input).value();
  auto model = Processor::load(kModels / "seg_red_512.onnx", 512, true);
  ASSERT_TRUE(model.ok()) << model.error();
  const auto mask = infer_mask(*model, image);
  ASSERT_TRUE(mask.ok()) << mask.error();
  EXPECT_EQ(decode_rgba(*png).data, process_logo_hybrid(image, *mask).data);
}

TEST_F(ProcessTest, GeneralModeCutsTheSubjectOut) {
  bundle("seg_red_320.onnx", "u2netp.onnx");
  const auto png = process(paths_, red_square_png(), "fast", "general", true);
  ASSERT_TRUE(png.ok()) << png.error();
  const RgbaPixels out = decode_rgba(*png);
  ASSERT_EQ(out.width, 64u);
  ASSERT_EQ(out.height, 48u);
  EXPECT_EQ(testing::alpha_at(out, 32, 24), 255);
  EXPECT_EQ(testing::alpha_at(out, 2, 2), 0);
  EXPECT_EQ(testing::alpha_at(out, 60, 45), 0);
  // The refinement clears the background: its colour is gone too.
  EXPECT_EQ(out.data[(2 * 64 + 2) * 4 + 2], 0);
  EXPECT_EQ(out.data[(24 * 64 + 32) * 4], 230);
}

TEST_F(ProcessTest, OtherModeTextsGetTheCompositionAlone) {
  bundle("seg_red_320.onnx", "u2netp.onnx");
  download("face_parser_512.onnx", "face-parser-resnet18.onnx");
  for (const char* mode : {"Portrait", "LOGO", "", "anything"}) {
    SCOPED_TRACE(mode);
    const auto png = process(paths_, red_square_png(), "fast", mode, false);
    ASSERT_TRUE(png.ok()) << png.error();
    const RgbaPixels out = decode_rgba(*png);
    EXPECT_EQ(testing::alpha_at(out, 32, 24), 255);
    // Background pixels keep the input's colour: no refinement ran.
    EXPECT_LT(testing::alpha_at(out, 2, 2), 24);
    EXPECT_EQ(out.data[(2 * 64 + 2) * 4 + 2], 200);
  }
  // The face parser chosen as quality runs through the general pipeline like any model.
  const auto parsed = process(paths_, red_square_png(), "portrait", "general", true);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(decode_rgba(*parsed).width, 64u);
}

// `process_with_model` loads the session on a thread of its own while the model's input is made,
// and may release it as soon as the model has done its last run: the release hook comes once,
// after the wait, and nothing runs the model after it (a processor moved out of has no session,
// so a later run would fail).
TEST_F(ProcessTest, ASessionLoadingBesideTheInputChangesNothing) {
  const struct {
    const char* model;
    uint32_t size;
    const char* mode;
  } cases[] = {
      {"seg_red_320.onnx", 320, "general"},
      {"seg_red_320.onnx", 320, "logo"},
      {"seg_red_320.onnx", 320, "anything"},
      {"face_parser_512.onnx", 512, "portrait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::vector<uint8_t> image =
        std::string_view(c.mode) == "portrait" ? portrait_png() : red_square_png();
    auto loaded = Processor::load(kModels / c.model, c.size, false);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const auto want = process_loaded(*loaded, decode_image_limited(image).value(), true, c.mode);
    const auto got = process_with_model(image, kModels / c.model, c.size, false, true, c.mode);
    ASSERT_TRUE(want.ok()) << want.error();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *want);
    int waits = 0;
    int releases = 0;
    const auto released_early = process_while_loading(
        [&]() -> Result<Processor*> {
          ++waits;
          return &*loaded;
        },
        decode_image_limited(image).value(), true, c.mode, c.size,
        [&] {
          EXPECT_EQ(waits, 1);
          ++releases;
          const Processor released = std::move(*loaded);
        });
    ASSERT_TRUE(released_early.ok()) << released_early.error();
    EXPECT_EQ(*released_early, *want);
    EXPECT_EQ(releases, 1);
  }

  // A failed load is waited for once and its text passed on unchanged, ahead of a failure of the
  // model's input (an input size of 0) and in every mode.
  for (const char* mode : {"general", "portrait"}) {
    for (const uint32_t size : {320u, 0u}) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(size));
      int waits = 0;
      int releases = 0;
      const auto got = process_while_loading(
          [&]() -> Result<Processor*> {
            ++waits;
            return fail("the session did not load");
          },
          decode_image_limited(red_square_png()).value(), true, mode, size, [&] { ++releases; });
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "the session did not load");
      EXPECT_LE(releases, 1);
      EXPECT_EQ(waits, 1);
    }
  }
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(path_text("/tmp/caf\xC3\xA9.png"), "/tmp/caf\xC3\xA9.png");
  EXPECT_EQ(path_text("/tmp/a\xFF" "b"), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_text("/tmp/\xC3"), "/tmp/\xEF\xBF\xBD");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace morla
