#include "inference/runtime/processor.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "inference/imaging/codec.h"
#include "pixel_grids.h"

namespace morla {
namespace {

std::filesystem::path model(const char* name) { return std::filesystem::path(MORLA_TEST_MODELS_DIR) / name; }

Processor load(const char* name, uint32_t size, bool sigmoid = false) {
  auto p = Processor::load(model(name), size, sigmoid);
  if (!p) throw std::runtime_error(p.error());
  return std::move(p).value();
}

// Pixel (x, y) of an RGB image with the given red value left of `split` and 255 - it right.
RgbPixels halves(uint32_t w, uint32_t h, uint32_t split) {
  RgbPixels img{w, h, std::vector<uint8_t>(size_t{w} * h * 3, 60)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) img.data[(size_t{y} * w + x) * 3] = x < split ? 0 : 255;
  return img;
}

// Kept first so that, run alone or in order, it makes the process's first loads.
TEST(ProcessorLoad, TwoFirstLoadsOnTwoThreadsCreateOneEnvironment) {
  std::atomic<int> ready{0};
  std::atomic<int> loaded{0};
  auto work = [&] {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    if (Processor::load(model("seg_red_320.onnx"), 320, false).ok()) ++loaded;
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(loaded.load(), 2);
  EXPECT_EQ(runtime_environment_creations(), 1u);
}

TEST(ProcessorLoad, KeepsNamesAndRefusesWhatIsNoModel) {
  Processor p = load("two_outputs_320.onnx", 320, true);
  EXPECT_EQ(p.input_names(), std::vector<std::string>{"input"});
  EXPECT_EQ(p.output_names(), (std::vector<std::string>{"mask", "extra"}));
  EXPECT_EQ(p.input_size(), 320u);
  EXPECT_TRUE(p.apply_sigmoid());

  const auto missing = model("no_such_model.onnx");
  auto r = Processor::load(missing, 320, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File at `" + missing.string() + "` does not exist");

  const auto junk = std::filesystem::temp_directory_path() / "morla-not-a-model.onnx";
  std::ofstream(junk) << "this is not an ONNX model";
  auto bad = Processor::load(junk, 320, false);
  std::filesystem::remove(junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().empty());
}

TEST(InferMask, NormalisesThePlaneAndReturnsItAtTheImageSize) {
  Processor p = load("seg_red_320.onnx", 320);
  // A constant output plane gives 0 everywhere (the range floor keeps the division finite).
  auto flat = infer_mask(p, RgbPixels{320, 320, std::vector<uint8_t>(320 * 320 * 3, 77)});
  ASSERT_TRUE(flat.ok()) << flat.error();
  for (uint8_t v : flat->data) ASSERT_EQ(v, 0);
  // Two values in the plane give exactly 0 and 255 (at S x S nothing is resampled).
  auto two = infer_mask(p, halves(320, 320, 100));
  ASSERT_TRUE(two.ok()) << two.error();
  for (uint32_t x = 0; x < 320; ++x) ASSERT_EQ(two->data[5 * 320 + x], x < 100 ? 0 : 255) << x;

  // A wide image is squeezed to the square and its mask comes back at 4000 x 1000.
  auto wide = infer_mask(p, halves(4000, 1000, 2000));
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_EQ(wide->width, 4000u);
  EXPECT_EQ(wide->height, 1000u);
  EXPECT_EQ(wide->data[500 * 4000 + 100], 0);
  EXPECT_EQ(wide->data[500 * 4000 + 3900], 255);
}

TEST(InferMask, TelltaleModels) {
  // Logits -20 and +20 at two pixels, 0 elsewhere: 0, 255 and 127 (0.5 x 255 truncated).
  Processor logits = load("logit_pattern_320.onnx", 320, true);
  auto m = infer_mask(logits, halves(320, 320, 0));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->data[0], 0);
  EXPECT_EQ(m->data[1], 255);
  EXPECT_EQ(m->data[2], 127);
  EXPECT_EQ(m->data.back(), 127);

  // A 160 x 160 output is resampled to the image's size.
  Processor half = load("seg_half_160.onnx", 320);
  auto h = infer_mask(half, halves(500, 300, 250));
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->width, 500u);
  EXPECT_EQ(h->height, 300u);
  EXPECT_EQ(h->data[150 * 500 + 10], 0);
  EXPECT_EQ(h->data[150 * 500 + 490], 255);

  // Only the first output is read.
  Processor two = load("two_outputs_320.onnx", 320);
  auto t = infer_mask(two, halves(320, 320, 160));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->data[0], 0);
  EXPECT_EQ(t->data[319], 255);

  // Alpha is dropped without compositing: what the transparent pixels store is what counts.
  DecodedImage white{320, 320, PixelLayout::Rgba, 8, std::vector<uint8_t>(320 * 320 * 4, 255)};
  DecodedImage black = white;
  for (size_t i = 0; i < size_t{320} * 160; ++i) {
    white.data[i * 4 + 3] = 0;
    black.data[i * 4 + 0] = black.data[i * 4 + 1] = black.data[i * 4 + 2] = black.data[i * 4 + 3] = 0;
  }
  Processor red = load("seg_red_320.onnx", 320);
  auto mw = infer_mask(red, white), mb = infer_mask(red, black);
  ASSERT_TRUE(mw.ok() && mb.ok());
  EXPECT_EQ(mw->data[0], 0);  // all white: a constant plane
  EXPECT_EQ(mb->data[0], 0);
  EXPECT_EQ(mb->data.back(), 255);
}

TEST(ModelInput, ChannelsAreNormalisedWithTheImageNetMeansAndDeviations) {
  // The segmentation masks are min-max normalised, which hides any scale and offset of the
  // input; a model that hands its input back shows the values themselves:
  // ((v / 255) - mean) / std with means 0.485, 0.456, 0.406 and deviations 0.229, 0.224, 0.225.
  struct Pixel {
    uint32_t x, y;
    uint8_t rgb[3];
    float want[3];
  };
  const Pixel pixels[] = {
      {0, 0, {0, 0, 0}, {-2.1179039f, -2.0357143f, -1.8044444f}},
      {7, 0, {255, 255, 255}, {2.2489083f, 2.4285714f, 2.64f}},
      {3, 5, {255, 0, 0}, {2.2489083f, -2.0357143f, -1.8044444f}},
      {5, 3, {0, 255, 0}, {-2.1179039f, 2.4285714f, -1.8044444f}},
      {0, 7, {0, 0, 255}, {-2.1179039f, -2.0357143f, 2.64f}},
      {6, 6, {128, 64, 200}, {0.0740646f, -0.9152661f, 1.6813943f}},
  };
  RgbPixels img = testing::solid_rgb(8, 8, 90, 90, 90);
  for (const Pixel& p : pixels) testing::set_rgb(img, p.x, p.y, p.rgb[0], p.rgb[1], p.rgb[2]);
  Processor probe = load("identity_8.onnx", 8);
  auto out = probe.run(normalise_input(img), std::vector<int64_t>{1, 3, 8, 8});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->shape, (std::vector<int64_t>{1, 3, 8, 8}));
  for (const Pixel& p : pixels)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(out->values[size_t(c) * 64 + p.y * 8 + p.x], p.want[c], 2e-6)
          << "pixel (" << p.x << ", " << p.y << ") channel " << c;
}

TEST(InferMask, ModelsOutsideTheContractFailWithATextAndStayUsable) {
  const RgbPixels img = halves(64, 64, 32);
  Processor flat3 = load("broken_3d_320.onnx", 320);
  for (int i = 0; i < 2; ++i) {
    auto r = infer_mask(flat3, img);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Incompatible shapes"), std::string::npos) << r.error();
  }
  Processor ints = load("broken_int64_320.onnx", 320);
  auto r = infer_mask(ints, img);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("i64"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("f32"), std::string::npos) << r.error();

  // A fixed 100 x 100 input refuses [1, 3, 320, 320] with the runtime's text; the session still
  // runs with the shape it accepts.
  Processor fixed = load("broken_fixed_100.onnx", 320);
  auto refused = infer_mask(fixed, img);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  std::vector<float> input(3 * 100 * 100, 0.5f);
  const int64_t shape[4] = {1, 3, 100, 100};
  auto raw = fixed.run(input, shape);
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(raw->shape, (std::vector<int64_t>{1, 1, 100, 100}));
}

TEST(MaskFromOutput, NanRulesAndEmptyPlanes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> values;
    std::vector<uint8_t> mask;
  };
  const Case cases[] = {
      {{nan, 1.0f, 3.0f, 2.0f}, {0, 0, 255, 127}},   // NaN gives 0 and changes neither bound
      {{5.0f, 5.0f, nan, 5.0f}, {0, 0, 0, 0}},         // constant plane
      {{nan, nan, nan, nan}, {0, 0, 0, 0}},
      {{0.0f, 1.0f, 0.99999f, 0.5f}, {0, 255, 254, 127}},  // only the maximum reaches 255
  };
  for (const auto& c : cases) {
    auto m = mask_from_output(ModelOutput{{1, 1, 2, 2}, c.values}, false);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->data, c.mask);
  }
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{1, 0, 2, 2}, std::vector<int64_t>{0, 1, 2, 2},
                                            std::vector<int64_t>{1, 1, 0, 4}}) {
    auto m = mask_from_output(ModelOutput{shape, {}}, false);
    EXPECT_FALSE(m.ok());
  }
}

TEST(ProcessorRun, FaceParserLikeModelGivesOnePlanePerClass) {
  Processor p = load("face_parser_512.onnx", 512);
  // Three stripes of palette colours: background, cloth, hair (classes 0, 16, 17).
  const uint8_t colours[3][3] = {{0, 0, 0}, {0, 0, 255}, {60, 30, 0}};
  const int classes[3] = {0, 16, 17};
  RgbPixels img{512, 512, std::vector<uint8_t>(512 * 512 * 3)};
  for (uint32_t y = 0; y < 512; ++y)
    for (uint32_t x = 0; x < 512; ++x)
      std::copy_n(colours[x * 3 / 512], 3, &img.data[(size_t{y} * 512 + x) * 3]);
  auto out = p.run(normalise_input(img), std::vector<int64_t>{1, 3, 512, 512});
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->shape, (std::vector<int64_t>{1, 19, 512, 512}));
  const size_t plane = 512 * 512;
  for (int s = 0; s < 3; ++s) {
    const size_t at = 256 * 512 + s * 170 + 85;
    int best = 0;
    for (int k = 1; k < 19; ++k)
      if (out->values[k * plane + at] > out->values[best * plane + at]) best = k;
    EXPECT_EQ(best, classes[s]) << "stripe " << s;
  }
}

}  // namespace
}  // namespace morla
