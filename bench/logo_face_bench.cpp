// Logo-mode and face-cutout benchmark: the stages that run around the model in mode "logo" on a
// plain light page and on a garment photo, and the face cutout, at 1, 4 and 12 (4000 x 3000)
// megapixels. The model masks are drawn, so no model is needed for the logo stages; the face
// cutout runs with the face parser given as the first argument (the face-parser-like test model
// in the build's test-models folder serves), and is skipped without it.
//
//   logo_face_bench [face_parser.onnx [repeats]]
//
// Each stage's fastest of `repeats` runs (default 3) is shown; memory is allocated as in the
// application. The goal: every stage growing no faster than the pixel count, and the
// logo stages together well under the model run of the logo model (about a second at 512).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "inference/modes/logo/apparel_print.h"
#include "inference/imaging/codec.h"
#include "inference/ops/compose.h"
#include "inference/modes/face/face_cutout.h"
#include "inference/modes/logo/logo_plain.h"
#include "inference/runtime/processor.h"

using namespace morla;
using Clock = std::chrono::steady_clock;

namespace {

int g_repeats = 3;

double best_ms(const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < g_repeats; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

void fill(RgbPixels& img, GrayMask* mask, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
          Rgb8 c, uint8_t m) {
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) {
      uint8_t* p = img.data.data() + (size_t{y} * img.width + x) * 3;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      if (mask) mask->data[size_t{y} * img.width + x] = m;
    }
}

struct Scene {
  RgbPixels rgb;
  GrayMask mask;
};

Scene blank(uint32_t w, uint32_t h, Rgb8 c) {
  Scene s{RgbPixels{w, h, std::vector<uint8_t>(size_t{w} * h * 3)}, GrayMask{w, h, std::vector<uint8_t>(size_t{w} * h, 0)}};
  fill(s.rgb, nullptr, 0, 0, w, h, c, 0);
  return s;
}

// A white page with a block-letter logo (rings with background-coloured insides) in its middle.
Scene logo_page(uint32_t w, uint32_t h) {
  Scene s = blank(w, h, {250, 250, 250});
  const uint32_t side = h / 6;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t x0 = w / 6 + i * (side + side / 3), y0 = h / 2 - side / 2;
    fill(s.rgb, &s.mask, x0, y0, x0 + side, y0 + side, {200, 30, 40}, 250);
    fill(s.rgb, &s.mask, x0 + side / 3, y0 + side / 3, x0 + 2 * side / 3, y0 + 2 * side / 3,
         {250, 250, 250}, 30);
  }
  return s;
}

// A dark surround, a shirt over 80% x 90% of the picture and a print in its middle.
Scene shirt(uint32_t w, uint32_t h) {
  Scene s = blank(w, h, {30, 30, 30});
  fill(s.rgb, &s.mask, w / 10, h / 20, w - w / 10, h - h / 20, {20, 60, 160}, 250);
  fill(s.rgb, &s.mask, w * 35 / 100, h * 3 / 10, w * 65 / 100, h * 6 / 10, {240, 220, 40}, 240);
  return s;
}

// A portrait in the colours of the face-parser-like test model.
DecodedImage portrait(uint32_t w, uint32_t h) {
  Scene s = blank(w, h, {192, 192, 192});
  fill(s.rgb, nullptr, w * 3 / 10, h / 5, w * 7 / 10, h * 4 / 5, {255, 200, 160}, 0);
  fill(s.rgb, nullptr, w * 38 / 100, h * 2 / 5, w * 45 / 100, h * 43 / 100, {255, 255, 255}, 0);
  fill(s.rgb, nullptr, w * 55 / 100, h * 2 / 5, w * 62 / 100, h * 43 / 100, {255, 255, 255}, 0);
  fill(s.rgb, nullptr, w * 44 / 100, h * 6 / 10, w * 56 / 100, h * 63 / 100, {255, 0, 0}, 0);
  return DecodedImage{w, h, PixelLayout::Rgb, 8, std::move(s.rgb.data)};
}

RgbaPixels rgba_of(const RgbPixels& rgb) {
  RgbaPixels out{rgb.width, rgb.height, std::vector<uint8_t>(rgb.data.size() / 3 * 4, 255)};
  for (size_t i = 0, n = rgb.data.size() / 3; i < n; ++i)
    std::copy_n(rgb.data.data() + i * 3, 3, out.data.data() + i * 4);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parser_path = argc > 1 ? argv[1] : "";
  if (argc > 2) g_repeats = std::max(1, std::atoi(argv[2]));

  const struct {
    uint32_t w, h;
  } sizes[] = {{1200, 900}, {2400, 1800}, {4000, 3000}};

  std::printf("logo mode on a plain page (ms)\n");
  std::printf("%12s %8s %8s %8s %8s %8s\n", "size", "plain", "print", "flood", "compose", "decont");
  for (const auto& sz : sizes) {
    const Scene page = logo_page(sz.w, sz.h);
    const RgbaPixels rgba = rgba_of(page.rgb);
    bool plain = false;
    const double t_plain = best_ms([&] { plain = has_plain_light_background(page.rgb); });
    bool found = true;
    const double t_print = best_ms([&] { found = extract_apparel_print_mask(page.rgb, page.mask).has_value(); });
    GrayMask mask;
    const double t_flood = best_ms([&] {
      mask = page.mask;
      remove_connected_background(page.rgb, mask);
    });
    RgbaPixels result;
    const double t_compose = best_ms([&] { result = compose_alpha(rgba, mask, true, "logo", 512, false); });
    RgbaPixels work;
    const double t_decont = best_ms([&] {
      work = result;
      decontaminate_edge_colors(work, page.rgb);
    });
    std::printf("%5ux%-6u %8.1f %8.1f %8.1f %8.1f %8.1f%s\n", sz.w, sz.h, t_plain, t_print, t_flood,
                t_compose, t_decont, plain && !found ? "" : "  (unexpected path)");
  }

  std::printf("\nlogo mode on a garment (ms)\n");
  std::printf("%12s %8s %8s %8s\n", "size", "print", "compose", "decont");
  for (const auto& sz : sizes) {
    const Scene photo = shirt(sz.w, sz.h);
    const RgbaPixels rgba = rgba_of(photo.rgb);
    std::optional<ApparelPrint> print;
    const double t_print = best_ms([&] { print = extract_apparel_print_mask(photo.rgb, photo.mask); });
    if (!print) {
      std::printf("%5ux%-6u no print found\n", sz.w, sz.h);
      continue;
    }
    RgbaPixels result;
    const double t_compose = best_ms([&] { result = compose_alpha(rgba, print->mask, true, "logo", 512, true); });
    RgbaPixels work;
    const double t_decont = best_ms([&] {
      work = result;
      decontaminate_print_colors(work, photo.rgb, print->garment);
    });
    std::printf("%5ux%-6u %8.1f %8.1f %8.1f\n", sz.w, sz.h, t_print, t_compose, t_decont);
  }

  if (parser_path.empty() || !std::filesystem::exists(parser_path)) {
    std::printf("\nface cutout skipped: pass the face parser model as the first argument\n");
    return 0;
  }
  auto parser = Processor::load(parser_path, 512, false);
  if (!parser) {
    std::printf("%s\n", parser.error().c_str());
    return 1;
  }
  std::printf("\nface cutout (ms; two parser runs included)\n");
  std::printf("%12s %8s %8s\n", "size", "labels", "cutout");
  for (const auto& sz : sizes) {
    const DecodedImage image = portrait(sz.w, sz.h);
    const double t_labels = best_ms([&] { (void)run_face_labels(*parser, image, 512); });
    bool ok = false;
    const double t_cutout = best_ms([&] { ok = face_cutout(*parser, image).ok(); });
    std::printf("%5ux%-6u %8.1f %8.1f%s\n", sz.w, sz.h, t_labels, t_cutout, ok ? "" : "  (failed)");
  }
  return 0;
}
