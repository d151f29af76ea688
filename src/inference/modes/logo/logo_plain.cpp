// Logo cutout on plain backgrounds; see logo_plain.h.
#include "inference/modes/logo/logo_plain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "inference/ops/flood.h"

namespace morla {
namespace {

constexpr int kCornerAgreementSq = 5184;  // 72^2
constexpr uint32_t kBandMin = 4;
constexpr uint32_t kBandMax = 32;
constexpr uint32_t kBandDivisor = 64;
constexpr int kFarBandSq = 5184;          // 72^2
constexpr float kFarShare = 0.12f;
constexpr float kLightLuma = 114.75f;
constexpr int kFloodRadiusSq = 16384;     // 128^2
constexpr uint8_t kFloodLevel = 128;      // the model's even odds
constexpr uint8_t kRimDepth = 2;
constexpr uint8_t kEdgeAlphaMin = 5;
constexpr uint8_t kEdgeAlphaMax = 249;
constexpr int kEdgeColourSq = 32400;      // 180^2
constexpr uint8_t kPrintClearAlphaMax = 17;
constexpr float kPrintClearDistance = 33.0f;
constexpr uint8_t kPrintKeepAlpha = 250;
constexpr float kAlphaFloor = 0.16f;
// Outlined shapes: regions the model left out (mask below this) ...
constexpr uint8_t kFillLevel = 128;
// ... of at least this many pixels ...
constexpr size_t kMinFill = 16;
// ... whose mean colour is this far from the paper (0.12 on the 0..1 scale, as for the enclosed
// details of the graphic cutout).
constexpr double kFillDistance = 0.12 * 255.0;

int distance_sq(const uint8_t* p, Rgb8 c) { return squared_rgb_distance(p[0], p[1], p[2], c.r, c.g, c.b); }

uint8_t to_u8(float v) { return static_cast<uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f))); }

// Writes (c - (1 - alpha) x bg) / alpha into the colour channels of `out`.
void unmix(uint8_t* out, const uint8_t* c, Rgb8 bg, float alpha) {
  const float keep = 1.0f - alpha;
  out[0] = to_u8((static_cast<float>(c[0]) - keep * static_cast<float>(bg.r)) / alpha);
  out[1] = to_u8((static_cast<float>(c[1]) - keep * static_cast<float>(bg.g)) / alpha);
  out[2] = to_u8((static_cast<float>(c[2]) - keep * static_cast<float>(bg.b)) / alpha);
}

// The pixels that a flood from the image border reaches over colours within 128 of `bg` and
// over pixels the model leans to call background (mask below kFloodLevel), and then, at most
// kRimDepth pixels further, over the graphic's anti-aliased rim (any mask short of sure). The
// flood must not run on through a gap in an outline into a light fill that the model keeps.
std::vector<uint8_t> reach_background(const RgbPixels& rgb, const GrayMask& mask, Rgb8 bg) {
  const uint32_t w = rgb.width, h = rgb.height;
  // 1: reached by the flood; 2: a rim pixel the flood came up against, looked at after it.
  std::vector<uint8_t> reached(size_t{w} * h, 0);
  const auto rim = [&](size_t i) {
    return mask.data[i] < kModelSubject &&
           distance_sq(rgb.data.data() + i * 3, bg) <= kFloodRadiusSq;
  };
  std::vector<size_t> frontier;
  flood_4_from_border(w, h, [&](size_t i) {
    if (reached[i] || !rim(i)) return false;
    if (mask.data[i] >= kFloodLevel) {
      reached[i] = 2;
      frontier.push_back(i);
      return false;
    }
    reached[i] = 1;
    return true;
  });
  // Each round takes the rim pixels next to what was reached before it: first those the flood
  // came up against (not the frame's own pixels it was offered first), then their unreached
  // neighbours, and so on.
  const auto neighbours = [&](size_t i, auto&& fn) {
    const size_t x = i % w;
    if (x > 0) fn(i - 1);
    if (x + 1 < w) fn(i + 1);
    if (i >= w) fn(i - w);
    if (i + w < reached.size()) fn(i + w);
  };
  std::vector<size_t> taken;
  for (size_t i : frontier) {
    bool next_to_flood = false;
    neighbours(i, [&](size_t j) { next_to_flood = next_to_flood || reached[j] == 1; });
    if (next_to_flood) taken.push_back(i);
  }
  for (size_t i : frontier) reached[i] = 0;
  for (uint8_t round = 1;; ++round) {
    for (size_t i : taken) reached[i] = 1;
    if (round == kRimDepth) break;
    frontier.clear();
    for (size_t i : taken) {
      neighbours(i, [&](size_t j) {
        if (reached[j] == 0 && rim(j)) {
          reached[j] = 2;
          frontier.push_back(j);
        }
      });
    }
    taken.swap(frontier);
  }
  return reached;
}

}  // namespace

bool has_plain_light_background(const RgbPixels& rgb) {
  const std::optional<Rgb8> bg = corner_background(rgb);
  if (!bg) return false;
  const uint32_t w = rgb.width, h = rgb.height;
  const auto at = [&](uint32_t x, uint32_t y) { return rgb.data.data() + (size_t{y} * w + x) * 3; };

  const uint8_t* corners[4] = {at(0, 0), at(w - 1, 0), at(0, h - 1), at(w - 1, h - 1)};
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) {
      const uint8_t* p = corners[a];
      const uint8_t* q = corners[b];
      if (squared_rgb_distance(p[0], p[1], p[2], q[0], q[1], q[2]) > kCornerAgreementSq) return false;
    }

  const uint32_t k = std::clamp(std::min(w, h) / kBandDivisor, kBandMin, kBandMax);
  uint64_t total = 0, far = 0;
  const auto count = [&](uint32_t x, uint32_t y) {
    ++total;
    if (distance_sq(at(x, y), *bg) > kFarBandSq) ++far;
  };
  // Columns x < k and x >= w - k of the rows between the bands, without counting any twice.
  const uint32_t left_end = std::min(k, w);
  const uint32_t right_start = std::max(left_end, w > k ? w - k : 0);
  for (uint32_t y = 0; y < h; ++y) {
    if (y < k || y >= h - std::min(k, h)) {
      for (uint32_t x = 0; x < w; ++x) count(x, y);
      continue;
    }
    for (uint32_t x = 0; x < left_end; ++x) count(x, y);
    for (uint32_t x = right_start; x < w; ++x) count(x, y);
  }
  if (total == 0 || static_cast<float>(far) / static_cast<float>(total) >= kFarShare) return false;

  const float luma = (static_cast<float>(bg->r) * 0.299f + static_cast<float>(bg->g) * 0.587f) +
                     static_cast<float>(bg->b) * 0.114f;
  return luma > kLightLuma;
}

std::vector<uint8_t> remove_connected_background(const RgbPixels& rgb, GrayMask& mask) {
  const std::optional<Rgb8> bg = corner_background(rgb);
  const uint32_t w = rgb.width, h = rgb.height;
  if (!bg || !w || !h || mask.width != w || mask.height != h) return {};
  std::vector<uint8_t> reached = reach_background(rgb, mask, *bg);
  for (size_t i = 0; i < reached.size(); ++i)
    if (reached[i]) mask.data[i] = 0;
  return reached;
}

void fill_outlined_shapes(const RgbPixels& rgb, GrayMask& mask, std::vector<uint8_t> reached) {
  const std::optional<Rgb8> bg = corner_background(rgb);
  const uint32_t w = rgb.width, h = rgb.height;
  if (!bg || !w || !h || mask.width != w || mask.height != h) return;
  if (reached.size() != size_t{w} * h) return;
  // 1: reached by the background flood; 2: looked at here.
  std::vector<uint8_t>& seen = reached;
  std::vector<size_t> region;
  for (size_t start = 0; start < seen.size(); ++start) {
    if (seen[start] || mask.data[start] >= kFillLevel) continue;
    seen[start] = 2;
    region.assign(1, start);
    flood_4(region, 0, w, h, [&](size_t i) {
      if (seen[i] || mask.data[i] >= kFillLevel) return false;
      seen[i] = 2;
      return true;
    });
    if (region.size() < kMinFill) continue;
    double sum[3] = {0, 0, 0};
    for (size_t i : region) {
      for (int c = 0; c < 3; ++c) sum[c] += rgb.data[i * 3 + c];
    }
    const double count = static_cast<double>(region.size());
    const double dr = sum[0] / count - bg->r, dg = sum[1] / count - bg->g, db = sum[2] / count - bg->b;
    if (std::sqrt(dr * dr + dg * dg + db * db) <= kFillDistance) continue;
    for (size_t i : region) mask.data[i] = 255;
  }
}

void decontaminate_edge_colors(RgbaPixels& result, const RgbPixels& rgb) {
  const std::optional<Rgb8> bg = corner_background(rgb);
  if (!bg || result.width != rgb.width || result.height != rgb.height) return;
  const size_t n = size_t{rgb.width} * rgb.height;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* px = result.data.data() + i * 4;
    const uint8_t a = px[3];
    const uint8_t* c = rgb.data.data() + i * 3;
    if (a < kEdgeAlphaMin || a > kEdgeAlphaMax || distance_sq(c, *bg) > kEdgeColourSq) continue;
    unmix(px, c, *bg, static_cast<float>(a) / 255.0f);
  }
}

void decontaminate_print_colors(RgbaPixels& result, const RgbPixels& rgb, Rgb8 garment) {
  if (result.width != rgb.width || result.height != rgb.height) return;
  const size_t n = size_t{rgb.width} * rgb.height;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* px = result.data.data() + i * 4;
    const uint8_t a = px[3];
    if (a == 0) continue;
    const uint8_t* c = rgb.data.data() + i * 3;
    const float distance = std::sqrt(static_cast<float>(distance_sq(c, garment)));
    if (a <= kPrintClearAlphaMax || distance < kPrintClearDistance) {
      std::fill(px, px + 4, uint8_t{0});
      continue;
    }
    if (a >= kPrintKeepAlpha) continue;
    unmix(px, c, garment, std::max(static_cast<float>(a) / 255.0f, kAlphaFloor));
  }
}

}  // namespace morla
