#include "inference/modes/face/face_cutout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "inference/imaging/codec.h"
#include "face_scene.h"

namespace morla {
namespace {

using testing::decoded;
using testing::fill;
using testing::kMouth;
using testing::kSkin;
using testing::kWall;
using testing::portrait;

Processor load(const char* name, uint32_t size) {
  auto p = Processor::load(std::filesystem::path(MORLA_TEST_MODELS_DIR) / name, size, false);
  if (!p) throw std::runtime_error(p.error());
  return std::move(p).value();
}

FaceLabelMap labels_of(uint32_t w, uint32_t h, uint8_t fill_id) {
  return FaceLabelMap{w, h, std::vector<uint8_t>(size_t{w} * h, fill_id)};
}

void paint(FaceLabelMap& m, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t id) {
  for (uint32_t y = y0; y <= y1; ++y)
    for (uint32_t x = x0; x <= x1; ++x) m.classes[size_t{y} * m.width + x] = id;
}

TEST(FaceCropWindow, BoxIsWidenedScaledAndClipped) {
  const struct {
    const char* name;
    uint32_t x0, y0, x1, y1;  // face-locator box in 512 x 512 labels
    uint8_t id;
    uint32_t iw, ih;
    CropWindow want;
  } cases[] = {
      // A box of 4 x 3 labels is widened to 8 x 8: x 240..263, y 288..308.
      {"small box widened to 8", 250, 300, 253, 302, 4, 640, 480, {300, 270, 30, 20}},
      // bw 100, bh 150, cx 249.5: x 111..388, y 0..407, scaled with the aspect ratio.
      {"aspect ratio kept", 200, 150, 299, 299, 12, 1000, 750, {216, 0, 544, 598}},
      {"top left border", 0, 0, 9, 9, 13, 512, 512, {0, 0, 20, 18}},
      {"bottom right border", 500, 500, 511, 511, 6, 512, 512, {488, 482, 24, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaceLabelMap labels = labels_of(512, 512, 1);  // skin is a person class, not a locator
    paint(labels, c.x0, c.y0, c.x1, c.y1, c.id);
    const auto window = face_crop_window(labels, c.iw, c.ih);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(*window, c.want);
  }
}

TEST(FaceCropWindow, NoLocatorClassGivesNothing) {
  // Every class but the face locators 4, 5, 6, 10 to 13.
  FaceLabelMap labels = labels_of(64, 64, 0);
  const uint8_t others[] = {1, 2, 3, 7, 8, 9, 14, 15, 16, 17, 18, 19, 255};
  for (size_t i = 0; i < labels.classes.size(); ++i) labels.classes[i] = others[i % std::size(others)];
  EXPECT_FALSE(face_crop_window(labels, 100, 100).has_value());
  EXPECT_FALSE(face_crop_window(FaceLabelMap{}, 100, 100).has_value());
  labels.classes[64 * 10 + 20] = 10;
  EXPECT_TRUE(face_crop_window(labels, 100, 100).has_value());
}

TEST(FaceRegions, LargestRegionKeepsTheFirstOfEqualOnes) {
  // Two regions of 4 pixels (the diagonal contact does not join them) and one of 3; values
  // below 128 ('4' = 112) are background.
  const GrayMask in = testing::gray_grid({
      "##....",
      "##..4.",
      "..##..",
      "..##.5",
      "9....5",
      "9....5",
  });
  EXPECT_EQ(testing::gray_rows(keep_largest_region(in)), (std::vector<std::string>{
                                                             "##....",
                                                             "##....",
                                                             "......",
                                                             "......",
                                                             "......",
                                                             "......",
                                                         }));
  EXPECT_EQ(keep_largest_region(testing::gray_grid({"44", "4."})).data, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(FaceRegions, SmallEnclosedHolesAreFilled) {
  // Holes of 1 and 4 pixels inside; a 1-pixel gap at the border; a hole of 6 pixels.
  const GrayMask in = testing::gray_grid({
      "##########",
      "#.#..#####",
      "###..#...#",
      "######...#",
      "#4########",
      "##########",
      "#########.",
  });
  GrayMask limit4 = in;
  fill_small_holes(limit4, 4);
  EXPECT_EQ(testing::gray_rows(limit4), (std::vector<std::string>{
                                            "##########",
                                            "##########",
                                            "######...#",
                                            "######...#",
                                            "##########",
                                            "##########",
                                            "#########.",
                                        }));
  GrayMask limit6 = in;
  fill_small_holes(limit6, 6);
  EXPECT_EQ(testing::gray_rows(limit6)[2], "##########");
  EXPECT_EQ(testing::gray_rows(limit6)[6], "#########.");
}

TEST(FaceFringe, NeutralWallGoesWithTheTightRadius) {
  // 40 x 40 crop: a light wall, a skin block from row 8 down to the bottom edge.
  RgbPixels crop = testing::solid_rgb(40, 40, 230, 230, 230);
  fill(crop, 10, 8, 30, 40, kSkin);
  testing::set_rgb(crop, 15, 12, 230, 230, 230);  // wall colour enclosed, upper band (rows < 18)
  testing::set_rgb(crop, 15, 30, 230, 230, 230);  // wall colour enclosed, lower rows
  testing::set_rgb(crop, 20, 12, 250, 250, 250);  // 20 per channel from the wall: beyond 32
  GrayMask mask{40, 40, std::vector<uint8_t>(1600, 255)};
  remove_face_background_fringe(crop, mask);
  const auto at = [&](uint32_t x, uint32_t y) { return mask.data[y * 40 + x]; };
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_EQ(at(5, 35), 0);    // wall beside the skin, connected to the border
  EXPECT_EQ(at(20, 20), 255);  // skin
  EXPECT_EQ(at(15, 12), 0);
  EXPECT_EQ(at(15, 30), 255);
  EXPECT_EQ(at(20, 12), 255);
}

TEST(FaceFringe, BlueSkyGoesWithTheWideRadiusAndTheBlueTest) {
  RgbPixels crop = testing::solid_rgb(40, 40, 100, 150, 230);
  fill(crop, 10, 8, 30, 40, kSkin);
  testing::set_rgb(crop, 15, 12, 140, 190, 255);  // within 72 of the sky, enclosed, upper band
  testing::set_rgb(crop, 20, 12, 40, 60, 200);    // far from the sky but blue, upper band
  testing::set_rgb(crop, 20, 30, 40, 60, 200);    // the same blue in the lower rows
  testing::set_rgb(crop, 25, 12, 200, 200, 215);  // bluish grey: fails the blue test
  GrayMask mask{40, 40, std::vector<uint8_t>(1600, 255)};
  remove_face_background_fringe(crop, mask);
  const auto at = [&](uint32_t x, uint32_t y) { return mask.data[y * 40 + x]; };
  EXPECT_EQ(at(0, 39), 0);
  EXPECT_EQ(at(20, 20), 255);
  EXPECT_EQ(at(15, 12), 0);
  EXPECT_EQ(at(20, 12), 0);
  EXPECT_EQ(at(20, 30), 255);
  EXPECT_EQ(at(25, 12), 255);
}

TEST(FaceFringe, OnePixelWideCropSamplesItsOnlyTopPixel) {
  RgbPixels crop = testing::solid_rgb(1, 6, 10, 10, 10);
  fill(crop, 0, 2, 1, 6, kSkin);
  GrayMask mask{1, 6, std::vector<uint8_t>(6, 255)};
  remove_face_background_fringe(crop, mask);
  EXPECT_EQ(mask.data, (std::vector<uint8_t>{0, 0, 255, 255, 255, 255}));
}

TEST(FaceLabels, ParserClassesAndFailures) {
  Processor parser = load("face_parser_512.onnx", 512);
  RgbPixels img = testing::solid_rgb(64, 32, kWall[0], kWall[1], kWall[2]);
  fill(img, 0, 0, 32, 32, kMouth);
  auto labels = run_face_labels(parser, decoded(img), 512);
  ASSERT_TRUE(labels.ok()) << labels.error();
  EXPECT_EQ(labels->width, 512u);
  EXPECT_EQ(labels->height, 512u);
  EXPECT_EQ(labels->classes[100 * 512 + 50], 12);
  EXPECT_EQ(labels->classes[100 * 512 + 450], 15);

  const struct {
    const char* model;
    uint32_t size;
    std::string want;
  } failures[] = {
      {"seg_red_320.onnx", 320, kFaceParserClassCount},
      {"broken_3d_320.onnx", 320, "Incompatible shapes: the model output has shape [1, 320, 320], expected 4 dimensions"},
      {"broken_int64_320.onnx", 320, "Type mismatch: the model output holds i64 elements, expected f32"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.model);
    Processor p = load(f.model, f.size);
    const auto got = run_face_labels(p, decoded(img), f.size);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), f.want);
    // The same text ends the whole cutout.
    const auto cut = face_cutout(p, decoded(img));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), f.want);
  }
}

TEST(FaceCutout, PersonIsKeptAndEverythingElseCleared) {
  Processor parser = load("face_parser_512.onnx", 512);
  const RgbPixels img = portrait();
  auto out = face_cutout(parser, decoded(img));
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->width, 160u);
  ASSERT_EQ(out->height, 200u);
  const auto a = [&](uint32_t x, uint32_t y) { return testing::alpha_at(*out, x, y); };
  EXPECT_EQ(a(80, 95), 255);   // cheek
  EXPECT_EQ(a(67, 81), 255);   // eye
  EXPECT_EQ(a(80, 40), 255);   // hair
  EXPECT_EQ(a(5, 5), 0);       // outside the window
  EXPECT_EQ(a(155, 195), 0);
  EXPECT_EQ(a(40, 60), 0);     // wall inside the window
  // Colours stay the input's, even where the alpha is 0.
  EXPECT_EQ(out->data[(95 * 160 + 80) * 4], 255);
  EXPECT_EQ(out->data[(5 * 160 + 5) * 4], kWall[0]);
}

TEST(FaceCutout, TransparentInputStaysTransparent) {
  Processor parser = load("face_parser_512.onnx", 512);
  const RgbaPixels rgba = testing::rgba_of(portrait(), 255);
  DecodedImage img{160, 200, PixelLayout::Rgba, 8, rgba.data};
  for (uint32_t y = 90; y < 100; ++y)
    for (uint32_t x = 75; x < 85; ++x) img.data[(size_t{y} * 160 + x) * 4 + 3] = 0;
  img.data[(120 * 160 + 80) * 4 + 3] = 128;
  auto out = face_cutout(parser, img);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(testing::alpha_at(*out, 80, 95), 0);
  EXPECT_EQ(testing::alpha_at(*out, 80, 120), 128);
  EXPECT_EQ(testing::alpha_at(*out, 80, 70), 255);
}

// The steps after the second parse, each seen in a scene that needs it. The portrait's crop
// window is about x 29..130, y 21..143 (102 x 123 pixels): hole limit 8, upper band y < 76.

TEST(FaceCutout, ASecondPersonPieceApartFromTheHeadIsDropped) {
  // A skin-coloured patch inside the window, 13 pixels right of the cheek: the parser calls it
  // person, but only the largest region is kept.
  Processor parser = load("face_parser_512.onnx", 512);
  RgbPixels img = portrait();
  fill(img, 118, 120, 128, 131, kSkin);
  auto out = face_cutout(parser, decoded(img));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(testing::alpha_at(*out, 122, 125), 0);
  EXPECT_EQ(testing::alpha_at(*out, 80, 95), 255);
}

TEST(FaceCutout, BackdropTheParserTakesForThePersonGoesByItsColour) {
  // A green backdrop that the parser labels as a hat (a person class): the second parse makes
  // the whole window one person region, and only the backdrop's colour, taken from the top row
  // of the crop and flooded in from its border, removes it.
  Processor parser = load("face_parser_512.onnx", 512);
  const RgbPixels img = portrait(testing::kHat);
  auto out = face_cutout(parser, decoded(img));
  ASSERT_TRUE(out.ok()) << out.error();
  const auto a = [&](uint32_t x, uint32_t y) { return testing::alpha_at(*out, x, y); };
  EXPECT_EQ(a(35, 30), 0);    // upper band, beside the hair
  EXPECT_EQ(a(40, 100), 0);   // lower rows, beside the cheek
  EXPECT_EQ(a(125, 140), 0);  // lower right corner of the window
  EXPECT_EQ(a(80, 95), 255);
  EXPECT_EQ(a(80, 40), 255);
}

TEST(FaceCutout, SmallHoleInTheFaceIsFilledALargerOneStays) {
  // Two spots of wall colour in the cheeks, which the parser calls background: 2 x 2 pixels is
  // within the hole limit of 8 and is filled; 6 x 6 is not and stays transparent. (The blur
  // and the resampled mask's slight ripple keep both a few steps from 255 and 0.)
  Processor parser = load("face_parser_512.onnx", 512);
  RgbPixels img = portrait();
  fill(img, 64, 96, 66, 98, kWall);
  fill(img, 86, 94, 92, 100, kWall);
  auto out = face_cutout(parser, decoded(img));
  ASSERT_TRUE(out.ok()) << out.error();
  const auto a = [&](uint32_t x, uint32_t y) { return testing::alpha_at(*out, x, y); };
  for (const auto& [x, y] : {std::pair{64u, 96u}, {65u, 96u}, {64u, 97u}, {65u, 97u}})
    EXPECT_GE(a(x, y), 240) << x << "," << y;
  EXPECT_LE(a(88, 96), 8);
  EXPECT_LE(a(89, 97), 8);
}

TEST(FaceCutout, EdgeIsSoftenedByTheBlur) {
  // The hair's straight left edge (x = 50) against the wall: the wall pixel beside it was
  // cleared by the colour flood, and only the blur (sigma 0.65) gives it some alpha back; the
  // hair pixel on the edge loses some.
  Processor parser = load("face_parser_512.onnx", 512);
  auto out = face_cutout(parser, decoded(portrait()));
  ASSERT_TRUE(out.ok()) << out.error();
  for (uint32_t y = 38; y <= 42; ++y) {
    SCOPED_TRACE(y);
    const uint8_t outside = testing::alpha_at(*out, 49, y), edge = testing::alpha_at(*out, 50, y);
    EXPECT_GT(outside, 0);
    EXPECT_LT(outside, 128);
    EXPECT_GT(edge, outside);
    EXPECT_LT(edge, 255);
    EXPECT_EQ(testing::alpha_at(*out, 47, y), 0);
    EXPECT_GE(testing::alpha_at(*out, 53, y), 250);
  }
}

TEST(FaceCutout, NoFaceIsReported) {
  Processor parser = load("face_parser_512.onnx", 512);
  RgbPixels img = testing::solid_rgb(80, 60, kWall[0], kWall[1], kWall[2]);
  fill(img, 20, 20, 60, 50, kSkin);  // skin without eyes or mouth locates no face
  const auto got = face_cutout(parser, decoded(img));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), kNoFaceDetected);
  EXPECT_EQ(got.error(), "No face was detected. Try a clearer, front-facing photo.");
}

}  // namespace
}  // namespace morla
