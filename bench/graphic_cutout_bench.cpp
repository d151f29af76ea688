// Graphic cutout benchmark: `process_logo_hybrid` on a real graphic (a graphic printed on a real
// texture, from the development evaluation set, or any image file given) scaled to 1, 4, 12 and
// 16 megapixels, with the mask of the included "fast" model, split into its stages. For each stage:
// the median wall time of `repeats` runs, its time per megapixel (growth faster than the pixel
// count shows at a glance), and the system time and page faults of that run. Memory is allocated
// as in the application (nothing is kept back for reuse by the benchmark). Ends with the peak
// resident memory of one whole cutout at each size.
//
//   graphic_cutout_bench [repeats [graphic [sizes]]]     e.g. graphic_cutout_bench 3 "" 4,12
//
// The model mask is made once per size, outside the timings. Run by hand on a Release build.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "inference/modes/logo/graphic_cutout.h"
#include "inference/modes/logo/graphic_stages.h"
#include "inference/runtime/processor.h"
#include "models/app_paths.h"
#include "models/catalogue.h"
#include "usage.h"

using namespace morla;
using bench::measure;
using bench::Usage;

namespace {

struct Stage {
  std::string name;
  std::vector<Usage> runs;
};

struct Timings {
  std::vector<Stage> stages;
  size_t at = 0;
  void begin_run() { at = 0; }
  template <class Fn>
  void time(const char* name, Fn&& fn) {
    const Usage u = measure(fn);
    if (at == stages.size()) stages.push_back({name, {}});
    stages[at].runs.push_back(u);
    ++at;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path file =
      argc > 2 && argv[2][0] != '\0' ? std::filesystem::path(argv[2]) : bench::default_graphic();
  std::vector<double> sizes{1, 4, 12, 16};
  if (argc > 3) {
    sizes.clear();
    std::stringstream in(argv[3]);
    for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::atof(item.c_str()));
  }
  auto decoded = decode_image_limited(bench::read_file(file));
  if (!decoded) {
    std::printf("%s: %s\n", file.c_str(), decoded.error().c_str());
    return 1;
  }
  const RgbPixels source = to_rgb8(*decoded);
  const AppPaths paths = resolve_app_paths();
  const ModelDefinition& def = *definition("fast").value();
  const auto model = model_path(paths, def);
  auto processor = model ? Processor::load(*model, def.input_size, def.apply_sigmoid)
                         : Result<Processor>(fail("no model path"));
  if (!processor) {
    std::printf("the included model cannot be loaded (%s): run scripts/setup.sh\n",
                processor.error().c_str());
    return 1;
  }
  std::printf("graphic: %s (%u x %u), median of %d runs\n", file.c_str(), decoded->width,
              decoded->height, repeats);

  std::vector<Timings> all;
  std::vector<double> megapixels;
  std::vector<Usage> whole;
  for (double mp : sizes) {
    const RgbPixels rgb = bench::scaled_to(source, mp);
    const GrayMask mask = infer_mask(*processor, rgb).value();
    const uint32_t w = rgb.width, h = rgb.height;
    Timings t;
    std::vector<Usage> whole_runs;
    for (int run = 0; run < repeats; ++run) {
      t.begin_run();
      {
        GraphicPlanes p;
        t.time("features", [&] { compute_feature_planes(rgb, p); });
        t.time("texture mask", [&] { compute_texture_mask(p); });
        t.time("model prior + background", [&] {
          compute_model_prior(mask, p);
          compute_model_background(p);
          compute_global_background(p);
        });
        t.time("colour prior", [&] { apply_colour_prior(p); });
        t.time("guided filter", [&] { apply_guided_filter(p); });
        t.time("border suppression", [&] { suppress_light_border_areas(p); });
        t.time("first clean-up", [&] { remove_small_pieces(p.alpha, p.min_alpha_region); });
        // The planes are released where the cutout releases them (see process_logo_hybrid).
        recycle(p.model_prior);
        t.time("local background", [&] { compute_local_background(p); });
        t.time("colour classes", [&] { compute_colour_classes(p); });
        t.time("suppress warm regions", [&] { suppress_warm_regions(p); });
        recycle(p.warm_smooth_mask);
        recycle(p.warm_mask);
        recycle(p.red_guard);
        t.time("restore enclosed details", [&] { restore_enclosed_details(p); });
        recycle(p.saturation);
        recycle(p.hue);
        recycle(p.texture_mask);
        t.time("fit edges to colour", [&] { fit_edges_to_colour(p); });
        recycle(p.model_subject);
        recycle(p.local_red);
        recycle(p.local_green);
        recycle(p.local_blue);
        t.time("sticker fill", [&] { sticker_fill(p.alpha, p.red, p.green, p.blue, p.luma); });
        recycle(p.luma);
        t.time("small pieces", [&] { remove_small_pieces(p.alpha, p.min_alpha_region); });
        t.time("border fragments", [&] { drop_border_fragments(p.alpha); });
        t.time("substrate strip", [&] { substrate_strip(p.alpha, p.red, p.green, p.blue); });
        t.time("shadow strip",
               [&] { shadow_strip(p.alpha, p.red, p.green, p.blue, p.global_background); });
        for (size_t i = 0; i < p.alpha.data.size(); ++i) {
          if (p.model_background.data[i]) p.alpha.data[i] = 0.0f;
        }
        recycle(p.model_background);
        t.time("finish colours", [&] { (void)finish_colours(p); });
      }
      // As the application calls it, with the colours it has made already.
      // It takes over its colours and mask, as the pipeline hands them over.
      RgbPixels colours = rgb;
      GrayMask model_mask = mask;
      whole_runs.push_back(measure(
          [&] { (void)process_logo_hybrid(std::move(colours), std::move(model_mask)); }));
    }
    all.push_back(t);
    megapixels.push_back(w * double(h) / 1e6);
    whole.push_back(bench::median(whole_runs));
  }
  std::printf("%-28s", "stage: ms, ms/MP, sys ms");
  for (double mp : megapixels) std::printf("   %10.1f MP          ", mp);
  std::printf("\n");
  for (size_t s = 0; s < all[0].stages.size(); ++s) {
    std::printf("%-28s", all[0].stages[s].name.c_str());
    for (size_t k = 0; k < all.size(); ++k) {
      const Usage u = bench::median(all[k].stages[s].runs);
      std::printf("   %8.0f %6.0f %7.0f", u.wall_ms, u.wall_ms / megapixels[k], u.sys_ms);
    }
    std::printf("\n");
  }
  std::printf("%-28s", "process_logo_hybrid (whole)");
  for (size_t k = 0; k < whole.size(); ++k)
    std::printf("   %8.0f %6.0f %7.0f", whole[k].wall_ms, whole[k].wall_ms / megapixels[k], whole[k].sys_ms);
  std::printf("\n%-28s", "  its page faults");
  for (const Usage& u : whole) std::printf("   %23ld", u.minflt);
  std::printf("\n%-28s", "  its peak memory (MB)");
  for (const Usage& u : whole) std::printf("   %23.0f", u.peak_mb);
  std::printf("\n");
  return 0;
}
