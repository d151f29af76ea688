#include "inference/modes/general/subject_isolation.h"

#include <gtest/gtest.h>

#include "pixel_grids.h"

namespace morla {
namespace {

using testing::alpha_grid;
using testing::alpha_rows;

TEST(CentralRun, NearestToTheCentreColumnLeftmostOnTies) {
  const struct {
    std::vector<morla::Run> runs;
    uint32_t cx;
    std::optional<morla::Run> want;
  } cases[] = {
      {{{40, 60}}, 50, morla::Run{40, 60}},
      {{{10, 45}, {55, 90}}, 50, morla::Run{10, 45}},
      {{{10, 44}, {55, 90}}, 50, morla::Run{55, 90}},
      {{{0, 3}, {50, 50}, {60, 99}}, 50, morla::Run{50, 50}},
      {{}, 50, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(central_run(c.runs, c.cx), c.want);
}

TEST(SubjectIsolation, KeepsTheCentralSubjectAndDropsASeparateOne) {
  std::vector<std::string> rows(40, std::string(40, '.'));
  for (int y = 5; y < 36; ++y) rows[y].replace(15, 11, std::string(11, '#'));
  for (int y = 10; y < 21; ++y) rows[y].replace(30, 8, std::string(8, '#'));
  RgbaPixels result = alpha_grid(rows);
  const RgbPixels input = testing::solid_rgb(40, 40, 0, 0, 0);
  isolate_primary_subject(result, input);
  const auto out = alpha_rows(result);
  EXPECT_EQ(out[20], std::string(15, '.') + std::string(11, '#') + std::string(14, '.'));
  EXPECT_EQ(out[12].substr(28), std::string(12, '.'));
  EXPECT_EQ(out[5][15], '#');
  EXPECT_EQ(out[35][25], '#');
}

// Rows 0-4 hold two arms, rows 5-8 a bar joining them; for the ring rows 0-1 join them too.
RgbaPixels arms(bool closed_top) {
  std::vector<std::string> rows;
  for (int y = 0; y < 9; ++y) {
    std::string row(30, '.');
    if (y >= 5 || (closed_top && y < 2)) {
      row.replace(8, 20, std::string(20, '#'));
    } else {
      row.replace(8, 6, "######");
      row.replace(24, 4, "####");
    }
    rows.push_back(row);
  }
  return alpha_grid(rows);
}

TEST(SubjectIsolation, NeverCutsTheSubjectItKeeps) {
  // Middle row 4 holds the runs (8, 13) (central, cx = 15) and (24, 27). In the U the right arm
  // meets the central region only below, so the row-by-row reach alone would cut it off above
  // the bar with a straight edge; it belongs to the same part as the central run, so the whole U
  // stays. The ring stays whole as well.
  const RgbPixels input = testing::solid_rgb(30, 9, 0, 0, 0);
  for (bool closed_top : {false, true}) {
    RgbaPixels shape = arms(closed_top);
    const RgbaPixels before = shape;
    isolate_primary_subject(shape, input);
    EXPECT_EQ(alpha_rows(shape), alpha_rows(before)) << (closed_top ? "ring" : "U");
  }
}

TEST(SubjectIsolation, NearestOpaqueRowUpperOnTies) {
  // Row 50 of 100 is empty; rows 49 and 51 are equally near and row 49 wins: its only run is the
  // left block, so the right block (which is on row 51 only) goes.
  std::vector<std::string> rows(100, std::string(40, '.'));
  rows[49].replace(2, 6, "######");
  rows[51].replace(30, 6, "######");
  RgbaPixels result = alpha_grid(rows);
  isolate_primary_subject(result, testing::solid_rgb(40, 100, 0, 0, 0));
  EXPECT_EQ(alpha_rows(result)[49][2], '#');
  EXPECT_EQ(alpha_rows(result)[51][30], '.');

  RgbaPixels empty = alpha_grid(std::vector<std::string>(20, std::string(20, 'o')));
  const RgbaPixels before = empty;
  isolate_primary_subject(empty, testing::solid_rgb(20, 20, 0, 0, 0));
  EXPECT_EQ(empty.data, before.data);
}

TEST(SubjectIsolation, ReachToleranceGrowsWithTheWidth) {
  // A subject on rows 2 to 10 (row 10 is the middle of 20) ending at column e, and below it,
  // from row 11, a separate block starting d columns right of e. The reach steps down to it
  // when d is at most the tolerance t = clamp((W div 4) div 55, 3, 7); one column further and
  // the block is cleared.
  const struct {
    uint32_t w, t;
  } cases[] = {{400, 3}, {1000, 4}, {2000, 7}};
  for (const auto& c : cases) {
    for (const uint32_t d : {c.t, c.t + 1}) {
      RgbaPixels result = alpha_grid(std::vector<std::string>(20, std::string(c.w, '.')));
      const uint32_t e = c.w / 2 + 10;
      testing::fill_alpha(result, c.w / 2 - 10, 2, e + 1, 11, 255);
      testing::fill_alpha(result, e + d, 11, e + d + 20, 18, 255);
      isolate_primary_subject(result, testing::solid_rgb(c.w, 20, 0, 0, 0));
      EXPECT_EQ(testing::alpha_at(result, e + d + 10, 17), d <= c.t ? 255 : 0)
          << "W " << c.w << ", block " << d << " columns right";
      EXPECT_EQ(testing::alpha_at(result, e, 10), 255);
    }
  }
}

constexpr Rgb8 kSkin{220, 170, 140};
constexpr Rgb8 kCloth{0, 0, 200};

struct Scene {
  RgbPixels input;
  RgbaPixels result;
  Scene(uint32_t w, uint32_t h)
      : input(testing::solid_rgb(w, h, 0, 0, 0)), result(testing::rgba_of(input, 0)) {}
  // An opaque block of the given colour, columns x0 .. x1 - 1, rows y0 .. y1 - 1.
  void block(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb8 c) {
    testing::fill_rgb(input, x0, y0, x1, y1, c.r, c.g, c.b);
    result = [&] {
      RgbaPixels r = result;
      for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
          uint8_t* p = r.data.data() + (size_t{y} * r.width + x) * 4;
          p[0] = c.r;
          p[1] = c.g;
          p[2] = c.b;
          p[3] = 255;
        }
      }
      return r;
    }();
  }
  bool opaque(uint32_t x, uint32_t y) const { return testing::alpha_at(result, x, y) >= 24; }
};

TEST(SkinTest, FullRangeYCbCrBounds) {
  const struct {
    Rgb8 colour;
    uint8_t alpha;
    bool skin;
  } cases[] = {
      {kSkin, 255, true},     {kSkin, 24, true},       {kSkin, 23, false},
      {kCloth, 255, false},   {{40, 30, 25}, 255, false},  // too dark: luma below 50
      {{255, 255, 255}, 255, false},
  };
  for (const auto& c : cases) {
    const RgbPixels input = testing::solid_rgb(1, 1, c.colour.r, c.colour.g, c.colour.b);
    RgbaPixels result = testing::rgba_of(input, c.alpha);
    EXPECT_EQ(is_skin(result, input, 0), c.skin) << int{c.colour.r} << "," << int{c.colour.g};
  }
}

TEST(SecondaryPersons, ClearsOffCentreFragmentsByTheirThresholds) {
  // 400 x 400: cx 200, W div 6 = 66, H div 3 = 133, growth radius 2. Largest skin part 10000
  // pixels, so significant means 200 or more and the least fragment is 25 pixels.
  auto build = [](bool third_significant) {
    Scene s(400, 400);
    s.block(150, 20, 250, 120, kSkin);  // 10000
    s.block(180, 150, 200, 160, kSkin);  // 200: significant
    if (third_significant) s.block(210, 170, 230, 180, kSkin);
    s.block(20, 200, 25, 205, kSkin);    // a: 25, low, far left: cleared
    s.block(29, 202, 30, 203, kCloth);   //   cloth 5 columns from a: kept
    s.block(26, 200, 27, 201, kCloth);   //   cloth 2 columns from a: cleared with it
    s.block(40, 200, 44, 206, kSkin);    // b: 24 pixels: below the least
    s.block(60, 250, 70, 270, kSkin);    // c: 200 - 1 pixel removed below = 199
    s.result.data[(size_t{269} * 400 + 69) * 4 + 3] = 0;
    s.block(300, 128, 305, 133, kSkin);  // d: top row 128 < 133: kept
    s.block(265, 133, 270, 138, kSkin);  // e: top row 133, centre 267 (67 from cx): cleared
    s.block(264, 300, 269, 305, kSkin);  // f: centre 266 (66 from cx): kept
    return s;
  };
  Scene s = build(true);
  remove_secondary_person_fragments(s.result, s.input);
  const struct {
    const char* name;
    uint32_t x, y;
    bool kept;
  } probes[] = {
      {"main", 200, 70, true},  {"a", 22, 202, false},  {"cloth near a", 26, 200, false},
      {"cloth far from a", 29, 202, true}, {"b", 41, 201, true},  {"c", 65, 260, false},
      {"d", 302, 130, true},    {"e", 267, 135, false}, {"f", 266, 302, true},
      {"significant", 190, 155, true},
  };
  for (const auto& p : probes) EXPECT_EQ(s.opaque(p.x, p.y), p.kept) << p.name;

  // With only two significant parts the stage leaves everything as it was.
  Scene two = build(false);
  const RgbaPixels before = two.result;
  remove_secondary_person_fragments(two.result, two.input);
  EXPECT_EQ(two.result.data, before.data);
}

TEST(SecondaryPersons, CutsWhatEntersFromTheRightBelowAnEntrant) {
  // 200 x 200: cx 100, W div 100 = 2. A face in the middle, a small skin part on the left, and a
  // skin part on rows 60-69 whose extent decides whether it is an entrant from the right border.
  const struct {
    const char* name;
    uint32_t x0, x1;  // entrant columns x0 .. x1 inclusive
    bool entrant;
  } cases[] = {
      {"touches the border", 180, 199, true},
      {"largest x W - 2", 180, 198, true},
      {"largest x W - 3", 180, 197, false},
      {"smallest x equals cx", 100, 199, false},
      {"smallest x cx + 1", 101, 199, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(200, 200);
    s.block(75, 10, 125, 50, kSkin);            // 2000 pixels: sig = 40
    s.block(20, 100, 30, 110, kSkin);           // 100
    s.block(c.x0, 60, c.x1 + 1, 70, kSkin);     // the candidate
    s.block(90, 70, 111, 200, kCloth);          // the subject's body: central run ends at 110
    s.block(150, 80, 200, 91, kCloth);          // an arm from the right border
    s.block(113, 150, 200, 151, kCloth);        // starts 3 right of the body's end: cut
    s.block(112, 160, 200, 161, kCloth);        // starts 2 right: kept
    s.block(150, 170, 197, 171, kCloth);        // does not reach the border: kept
    remove_secondary_person_fragments(s.result, s.input);
    EXPECT_EQ(s.opaque(170, 85), !c.entrant);
    EXPECT_EQ(s.opaque(150, 150), !c.entrant);
    EXPECT_TRUE(s.opaque(150, 160));
    EXPECT_TRUE(s.opaque(150, 170));
    EXPECT_TRUE(s.opaque(100, 120));
    EXPECT_TRUE(s.opaque(190, 65));  // the entrant itself is above the cut
  }
}

}  // namespace
}  // namespace morla
