// Graphic cutout benchmark: `process_logo_hybrid` on synthetic logo scenes of 1, 4 and 16
// megapixels (a red disc, a navy bar and a light sticker-like card on a noisy background, with a
// matching model mask), split into its stages, with the time per megapixel so that growth faster
// than the pixel count shows at a glance.
//
//   graphic_cutout_bench [repeats]
//
// Each stage's fastest of `repeats` runs (default 3) is shown, and the peak resident memory. Freed buffers are kept for reuse
// (mallopt), as in a long-running program, so that first-touch page faults do not dominate.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "inference/imaging/codec.h"
#include "inference/modes/logo/graphic_cutout.h"
#include "inference/modes/logo/graphic_stages.h"

using namespace morla;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Scene {
  RgbPixels rgb;
  GrayMask mask;
};

Scene make_scene(uint32_t w, uint32_t h) {
  Scene s;
  s.rgb.width = w;
  s.rgb.height = h;
  s.rgb.data.resize(size_t{w} * h * 3);
  s.mask.width = w;
  s.mask.height = h;
  s.mask.data.assign(size_t{w} * h, 0);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> noise(-30, 30);
  const double cx = w * 0.3, cy = h * 0.5, r = std::min(w, h) * 0.2;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t{y} * w + x;
      uint8_t* p = s.rgb.data.data() + i * 3;
      const double dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy <= r * r) {
        p[0] = 220, p[1] = 30, p[2] = 40;
        s.mask.data[i] = 255;
      } else if (x > w * 0.6 && x < w * 0.9 && y > h * 0.45 && y < h * 0.55) {
        p[0] = 20, p[1] = 30, p[2] = 90;
        s.mask.data[i] = 240;
      } else if (x > w * 0.6 && x < w * 0.9 && y > h * 0.15 && y < h * 0.35) {
        const bool rim = x < w * 0.62 || x > w * 0.88 || y < h * 0.17 || y > h * 0.33;
        p[0] = rim ? 245 : 30, p[1] = rim ? 245 : 60, p[2] = rim ? 240 : 30;
        s.mask.data[i] = 230;
      } else {
        p[0] = static_cast<uint8_t>(100 + noise(rng));
        p[1] = static_cast<uint8_t>(120 + noise(rng));
        p[2] = static_cast<uint8_t>(110 + noise(rng));
      }
    }
  }
  return s;
}

struct Timings {
  std::vector<std::string> names;
  std::vector<double> best;
  size_t at = 0;
  void begin_run() { at = 0; }
  template <class Fn>
  void time(const char* name, Fn&& fn) {
    const auto t0 = Clock::now();
    fn();
    const double ms = ms_since(t0);
    if (at == names.size()) {
      names.emplace_back(name);
      best.push_back(ms);
    } else {
      best[at] = std::min(best[at], ms);
    }
    ++at;
  }
};

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  struct Size {
    uint32_t w, h;
  };
  std::vector<Timings> all;
  std::vector<double> megapixels;
  std::vector<double> peak_mb;
  for (const Size& size : {Size{1000, 1000}, Size{2000, 2000}, Size{4000, 4000}}) {
    const Scene scene = make_scene(size.w, size.h);
    Timings t;
    for (int run = 0; run < repeats; ++run) {
      t.begin_run();
      GraphicPlanes p;
      t.time("features", [&] { compute_feature_planes(scene.rgb, p); });
      t.time("texture mask", [&] { compute_texture_mask(p); });
      t.time("model prior + global bg", [&] {
        compute_model_prior(scene.mask, p);
        compute_global_background(p);
      });
      t.time("colour prior", [&] { apply_colour_prior(p); });
      t.time("guided filter", [&] { apply_guided_filter(p); });
      t.time("border suppression", [&] { suppress_light_border_areas(p); });
      t.time("first clean-up", [&] { remove_small_pieces(p.alpha, p.min_alpha_region); });
      t.time("local background", [&] { compute_local_background(p); });
      t.time("colour classes", [&] { compute_colour_classes(p); });
      t.time("suppress warm regions", [&] { suppress_warm_regions(p); });
      t.time("restore enclosed details", [&] { restore_enclosed_details(p); });
      // The planes the cutout releases before its later stages (see process_logo_hybrid).
      p.model_prior = {};
      p.saturation = {};
      p.hue = {};
      p.texture_mask = {};
      p.local_red = {};
      p.local_green = {};
      p.local_blue = {};
      p.warm_smooth_mask = {};
      p.warm_mask = {};
      p.red_guard = {};
      t.time("sticker fill", [&] { sticker_fill(p.alpha, p.red, p.green, p.blue, p.luma); });
      p.luma = {};
      t.time("small pieces", [&] { remove_small_pieces(p.alpha, p.min_alpha_region); });
      t.time("border fragments", [&] { drop_border_fragments(p.alpha); });
      t.time("substrate strip", [&] { substrate_strip(p.alpha, p.red, p.green, p.blue); });
      t.time("shadow strip",
             [&] { shadow_strip(p.alpha, p.red, p.green, p.blue, p.global_background); });
      t.time("finish colours", [&] { (void)finish_colours(p); });
      DecodedImage image;
      image.width = size.w;
      image.height = size.h;
      image.layout = PixelLayout::Rgb;
      image.data = scene.rgb.data;
      t.time("process_logo_hybrid (whole)", [&] { (void)process_logo_hybrid(image, scene.mask); });
    }
    all.push_back(t);
    megapixels.push_back(size.w * double(size.h) / 1e6);
    // Sizes grow, so the process's peak so far is this size's peak.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    peak_mb.push_back(static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  std::printf("%-30s", "stage (ms, ms/MP)");
  for (double mp : megapixels) std::printf("  %9.0f MP        ", mp);
  std::printf("\n");
  for (size_t s = 0; s < all[0].names.size(); ++s) {
    std::printf("%-30s", all[0].names[s].c_str());
    for (size_t k = 0; k < all.size(); ++k) {
      std::printf("  %9.1f %8.1f", all[k].best[s], all[k].best[s] / megapixels[k]);
    }
    std::printf("\n");
  }
  std::printf("%-30s", "peak resident memory (MB)");
  for (double mb : peak_mb) std::printf("  %9.0f         ", mb);
  std::printf("\n");
  return 0;
}
