// Apparel print detection; see apparel_print.h.
#include "inference/modes/logo/apparel_print.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "inference/imaging/codec.h"

namespace morla {
namespace {

constexpr uint8_t kGarmentLevel = 160;
constexpr float kGarmentCoverage = 0.42f;
constexpr double kCardFill = 0.9;
constexpr float kSideRowMin = 0.14f;
constexpr float kSideRowMax = 0.88f;
constexpr float kSideColumnInner = 0.25f;
constexpr float kSideColumnOuter = 0.75f;
constexpr uint8_t kSampleLevel = 192;
constexpr size_t kMinSamples = 256;
constexpr int kSubstrateRadiusSq = 2705;  // below: within 52 of the fabric colour
constexpr float kSubstrateShare = 0.58f;
constexpr float kPrintRowStart = 0.13f;
constexpr float kPrintRowEnd = 0.84f;
constexpr float kPrintColumnStart = 0.24f;
constexpr float kPrintColumnEnd = 0.76f;
constexpr uint8_t kPrintLevel = 48;
constexpr float kRampStart = 32.0f;
constexpr float kRampWidth = 38.0f;
constexpr float kClearPrintDistance = 52.0f;
constexpr float kPrintCoverageMin = 0.015f;
constexpr float kPrintCoverageMax = 0.42f;
constexpr uint8_t kDespeckleKeep = 112;
constexpr uint8_t kDespeckleNeighbour = 72;
constexpr int kDespeckleNeighbours = 2;
constexpr float kBlurSigma = 0.72f;
// Twice the blur's reach of ceil(3 x sigma) = 3 pixels, so that the blur's normalisation at the
// margin's edge never touches a pixel that can become nonzero.
constexpr uint32_t kSmoothMargin = 8;
constexpr float kStretchOffset = 0.025f;
constexpr float kStretchScale = 0.95f;

uint16_t bin_of(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] / 16) * 256 + (p[1] / 16) * 16 + p[2] / 16);
}

// t x t x (3 - 2t) x 255 for t already in 0..1, rounded half away from zero, at most 255.
uint8_t smooth_u8(float t) {
  return static_cast<uint8_t>(std::min(255.0f, std::round(t * t * (3.0f - 2.0f * t) * 255.0f)));
}

}  // namespace

std::optional<ApparelPrint> extract_apparel_print_mask(const DecodedImage& image,
                                                       const GrayMask& mask) {
  return extract_apparel_print_mask(to_rgb8(image), mask);
}

std::optional<ApparelPrint> extract_apparel_print_mask(const RgbPixels& rgb, const GrayMask& mask) {
  const uint32_t w = rgb.width, h = rgb.height;
  if (!w || !h || mask.width != w || mask.height != h) return std::nullopt;
  const auto m = [&](uint32_t x, uint32_t y) { return mask.data[size_t{y} * w + x]; };
  const auto px = [&](uint32_t x, uint32_t y) { return rgb.data.data() + (size_t{y} * w + x) * 3; };

  // Box and share of the confident foreground.
  uint64_t confident = 0;
  uint32_t min_x = UINT32_MAX, max_x = 0, min_y = UINT32_MAX, max_y = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      if (m(x, y) < kGarmentLevel) continue;
      ++confident;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  if (!confident) return std::nullopt;
  const uint32_t bw = std::max(1u, max_x - min_x + 1), bh = std::max(1u, max_y - min_y + 1);
  if (bh < h / 2 || bw < w / 2) return std::nullopt;
  // A garment's outline has sleeves, a neck and shoulders; a foreground that fills nearly all of
  // its box is a card, a sign or a badge, which is the graphic itself.
  if (static_cast<double>(confident) >= kCardFill * static_cast<double>(bw) * static_cast<double>(bh))
    return std::nullopt;
  if (static_cast<float>(confident) / (static_cast<float>(w) * static_cast<float>(h)) <
      kGarmentCoverage)
    return std::nullopt;

  // Samples from the garment's sides: a histogram of bins and each bin's channel sums. The
  // samples are not stored; the uniformity test visits them again.
  std::vector<uint64_t> histogram(4096, 0);
  std::vector<std::array<uint64_t, 3>> bin_sums(4096, {0, 0, 0});
  uint64_t sampled = 0;
  const float fbw = static_cast<float>(bw), fbh = static_cast<float>(bh);
  const auto for_each_sample = [&](auto&& visit) {
    for (uint32_t y = min_y; y <= max_y; ++y) {
      const float fy = static_cast<float>(y - min_y) / fbh;
      if (fy < kSideRowMin || fy > kSideRowMax) continue;
      for (uint32_t x = min_x; x <= max_x; ++x) {
        const float fx = static_cast<float>(x - min_x) / fbw;
        if ((fx > kSideColumnInner && fx < kSideColumnOuter) || m(x, y) < kSampleLevel) continue;
        visit(px(x, y));
      }
    }
  };
  for_each_sample([&](const uint8_t* p) {
    const uint16_t bin = bin_of(p);
    ++histogram[bin];
    for (int c = 0; c < 3; ++c) bin_sums[bin][c] += p[c];
    ++sampled;
  });
  if (sampled < kMinSamples) return std::nullopt;

  // The fabric colour: the mean of the fullest bin (of equal bins, the highest index).
  size_t fullest = 0;
  for (size_t b = 1; b < histogram.size(); ++b)
    if (histogram[b] >= histogram[fullest]) fullest = b;
  const uint64_t in_bin = histogram[fullest];
  const Rgb8 garment{static_cast<uint8_t>(bin_sums[fullest][0] / in_bin),
                     static_cast<uint8_t>(bin_sums[fullest][1] / in_bin),
                     static_cast<uint8_t>(bin_sums[fullest][2] / in_bin)};

  uint64_t uniform = 0;
  for_each_sample([&](const uint8_t* p) {
    if (squared_rgb_distance(p[0], p[1], p[2], garment.r, garment.g, garment.b) < kSubstrateRadiusSq)
      ++uniform;
  });
  if (static_cast<float>(uniform) / static_cast<float>(sampled) < kSubstrateShare)
    return std::nullopt;

  // The print: what differs from the fabric in the garment's central window.
  const auto window_end = [](uint32_t start, float factor, uint32_t side, uint32_t limit) {
    return std::min(start + static_cast<uint32_t>(factor * static_cast<float>(side)), limit - 1);
  };
  const uint32_t y_start = window_end(min_y, kPrintRowStart, bh, h);
  const uint32_t y_end = window_end(min_y, kPrintRowEnd, bh, h);
  const uint32_t x_start = window_end(min_x, kPrintColumnStart, bw, w);
  const uint32_t x_end = window_end(min_x, kPrintColumnEnd, bw, w);
  GrayMask print{w, h, std::vector<uint8_t>(size_t{w} * h, 0)};
  uint64_t clear = 0;
  for (uint32_t y = y_start; y <= y_end; ++y)
    for (uint32_t x = x_start; x <= x_end; ++x) {
      const uint8_t level = m(x, y);
      if (level < kPrintLevel) continue;
      const uint8_t* p = px(x, y);
      const float d = std::sqrt(static_cast<float>(
          squared_rgb_distance(p[0], p[1], p[2], garment.r, garment.g, garment.b)));
      const float t = std::clamp((d - kRampStart) / kRampWidth, 0.0f, 1.0f);
      print.data[size_t{y} * w + x] = static_cast<uint8_t>(uint32_t{smooth_u8(t)} * level / 255);
      if (d >= kClearPrintDistance) ++clear;
    }
  const float coverage =
      static_cast<float>(clear) / static_cast<float>(uint64_t{bw} * uint64_t{bh});
  if (coverage < kPrintCoverageMin || coverage > kPrintCoverageMax) return std::nullopt;

  // Smoothing the whole mask equals smoothing the window with a margin of twice the blur's reach
  // (the mask is 0 beyond the window), so only that rectangle is smoothed and put back.
  const uint32_t mx0 = x_start > kSmoothMargin ? x_start - kSmoothMargin : 0;
  const uint32_t my0 = y_start > kSmoothMargin ? y_start - kSmoothMargin : 0;
  const uint32_t mx1 = std::min(w, x_end + 1 + kSmoothMargin), my1 = std::min(h, y_end + 1 + kSmoothMargin);
  const GrayMask smoothed = smooth_apparel_mask(crop(print, mx0, my0, mx1 - mx0, my1 - my0));
  for (uint32_t y = my0; y < my1; ++y)
    std::copy_n(smoothed.data.data() + size_t{y - my0} * smoothed.width, smoothed.width,
                print.data.data() + size_t{y} * w + mx0);
  return ApparelPrint{std::move(print), garment};
}

GrayMask smooth_apparel_mask(const GrayMask& mask) {
  const uint32_t w = mask.width, h = mask.height;
  GrayMask kept{w, h, std::vector<uint8_t>(mask.data.size(), 0)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t{y} * w + x;
      const uint8_t v = mask.data[i];
      if (v == 0) continue;
      bool keep = v >= kDespeckleKeep;
      if (!keep) {
        int strong = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            if (!dx && !dy) continue;
            const int64_t nx = int64_t{x} + dx, ny = int64_t{y} + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            if (mask.data[static_cast<size_t>(ny) * w + static_cast<size_t>(nx)] >= kDespeckleNeighbour)
              ++strong;
          }
        keep = strong >= kDespeckleNeighbours;
      }
      if (keep) kept.data[i] = v;
    }
  GrayMask out = gaussian_blur_gray(kept, kBlurSigma);
  for (uint8_t& v : out.data) {
    const float x = std::clamp((static_cast<float>(v) / 255.0f - kStretchOffset) / kStretchScale, 0.0f, 1.0f);
    v = smooth_u8(x);
  }
  return out;
}

}  // namespace morla
