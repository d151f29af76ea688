// Cut-out quality on an evaluation set: runs `process` exactly as the application does (the model
// file of the chosen quality, a fresh session per image) on every case of a set folder, writes
// each result to PRED/<case id>.png and scores it against the case's truth.
//
//   quality SET PRED [--quality fast] [--mode general] [--refine on|off] [--group NAME]...
//                    [--case ID]... [--jobs N] [--scorer PATH] [--no-score] [--cases]
//                    [--mask-cache DIR]
//
// SET holds manifest.json (a list "cases" of objects with "id" and "group") and one folder per
// case with image.png, and gt_alpha.png (8-bit, 255 = subject) for the cases that are scored.
// --group and --case pick cases (default: all); --jobs runs that many images at once (default 2:
// each session already keeps 4 threads busy). Any mode text is passed on as it is, so an unknown
// one (for example "none") gives the model mask composed alone. Run by hand on a Release build;
// it takes a minute or two for a set of a hundred cases.
//
// Scores, per group and over all scored cases (with --cases, per case as well): IoU, the
// intersection over union of the masks alpha > 127 of result and truth, and MAE, the mean
// absolute alpha difference on the 0..1 scale; and the share of the image the result keeps
// (alpha > 127). --scorer PATH also hands the folder to an external scorer
// (`python3 PATH PRED --set SET [--cases]`); --no-score only writes the results.
//
// --mask-cache DIR keeps each case's model mask in DIR/<case id>.mask (computed on the first run
// with the quality's model) and runs only what follows mask inference (`process_masked`), so
// that changes to a mode's refinement can be measured in seconds. Not for mode "portrait".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "inference/pipeline.h"
#include "inference/process.h"
#include "inference/runtime/processor.h"
#include "models/app_paths.h"
#include "models/catalogue.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path set;
  fs::path pred;
  std::string quality = "fast";
  std::string mode = "general";
  bool refine = true;
  std::vector<std::string> groups;
  std::vector<std::string> cases;
  unsigned jobs = 2;
  fs::path scorer;
  bool score = true;
  bool per_case = false;
  fs::path mask_cache;
};

int usage() {
  std::fprintf(stderr,
               "usage: quality SET PRED [--quality Q] [--mode M] [--refine on|off] [--group G]...\n"
               "                [--case ID]... [--jobs N] [--scorer PATH] [--no-score] [--cases]\n");
  return 2;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool read_file(const fs::path& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A stored mask: width and height as two little-endian u32, then the bytes.
bool read_mask(const fs::path& path, uint32_t width, uint32_t height, morla::GrayMask& mask) {
  std::vector<uint8_t> bytes;
  if (!read_file(path, bytes) || bytes.size() != 8 + size_t{width} * height) return false;
  uint32_t stored[2];
  std::memcpy(stored, bytes.data(), 8);
  if (stored[0] != width || stored[1] != height) return false;
  mask = morla::GrayMask{width, height, std::vector<uint8_t>(bytes.begin() + 8, bytes.end())};
  return true;
}

void write_mask(const fs::path& path, const morla::GrayMask& mask) {
  fs::create_directories(path.parent_path());
  const uint32_t size[2] = {mask.width, mask.height};
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(size), 8);
  out.write(reinterpret_cast<const char*>(mask.data.data()), static_cast<std::streamsize>(mask.data.size()));
}

// The mode's result from the stored mask, computing and storing the mask when it is missing.
morla::Result<std::vector<uint8_t>> process_cached(const morla::AppPaths& paths, const Options& opt,
                                                   const std::string& id,
                                                   const std::vector<uint8_t>& bytes) {
  auto model = morla::definition(opt.quality);
  if (!model) return std::move(model).take_error();
  auto image = morla::decode_image_limited(bytes);
  if (!image) return std::move(image).take_error();
  morla::RgbPixels colours = morla::to_rgb8(*image);
  morla::GrayMask mask;
  const fs::path stored = opt.mask_cache / opt.quality / (id + ".mask");
  if (!read_mask(stored, image->width, image->height, mask)) {
    auto path = morla::model_path(paths, **model);
    if (!path) return std::move(path).take_error();
    auto processor = morla::Processor::load(*path, (*model)->input_size, (*model)->apply_sigmoid);
    if (!processor) return std::move(processor).take_error();
    auto inferred = morla::infer_mask(*processor, colours);
    if (!inferred) return std::move(inferred).take_error();
    mask = std::move(*inferred);
    write_mask(stored, mask);
  }
  return morla::process_masked(std::move(*image), std::move(colours), std::move(mask), opt.refine,
                               opt.mode, (*model)->input_size);
}

struct Score {
  bool scored = false;  // the case has a truth
  double iou = 0, mae = 0, kept = 0;
};

// The result's alpha against the truth; kept alone where the case has no truth.
Score score_case(const fs::path& result_png, const fs::path& truth_png, std::string& error) {
  Score score;
  std::vector<uint8_t> bytes;
  if (!read_file(result_png, bytes)) {
    error = "cannot read the result";
    return score;
  }
  auto result = morla::decode_image_limited(bytes);
  if (!result) {
    error = result.error();
    return score;
  }
  const morla::RgbaPixels got = morla::to_rgba8(*result);
  const size_t n = size_t{got.width} * got.height;
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) kept += got.data[i * 4 + 3] > 127;
  score.kept = n ? static_cast<double>(kept) / static_cast<double>(n) : 0.0;
  if (!read_file(truth_png, bytes)) return score;
  auto truth_image = morla::decode_image_limited(bytes);
  if (!truth_image) {
    error = "truth: " + truth_image.error();
    return score;
  }
  const morla::RgbPixels truth = morla::to_rgb8(*truth_image);
  if (truth.width != got.width || truth.height != got.height) {
    error = "the result's size differs from the truth's";
    return score;
  }
  size_t both = 0, either = 0;
  double difference = 0;
  for (size_t i = 0; i < n; ++i) {
    const int a = got.data[i * 4 + 3], t = truth.data[i * 3];
    both += a > 127 && t > 127;
    either += a > 127 || t > 127;
    difference += std::abs(a - t);
  }
  score.scored = true;
  score.iou = either ? static_cast<double>(both) / static_cast<double>(either) : 1.0;
  score.mae = n ? difference / 255.0 / static_cast<double>(n) : 0.0;
  return score;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quality: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--quality") opt.quality = value();
    else if (a == "--mode") opt.mode = value();
    else if (a == "--refine") opt.refine = value() != "off";
    else if (a == "--group") opt.groups.push_back(value());
    else if (a == "--case") opt.cases.push_back(value());
    else if (a == "--jobs") opt.jobs = std::max(1, std::atoi(value().c_str()));
    else if (a == "--scorer") opt.scorer = value();
    else if (a == "--no-score") opt.score = false;
    else if (a == "--cases") opt.per_case = true;
    else if (a == "--mask-cache") opt.mask_cache = value();
    else if (!a.empty() && a[0] == '-') return usage();
    else positional.push_back(a);
  }
  if (positional.size() != 2) return usage();
  if (!opt.mask_cache.empty() && opt.mode == "portrait") {
    std::fprintf(stderr, "quality: --mask-cache does not serve mode \"portrait\"\n");
    return 2;
  }
  opt.set = positional[0];
  opt.pred = positional[1];

  nlohmann::json manifest;
  {
    std::ifstream in(opt.set / "manifest.json");
    if (!in) {
      std::fprintf(stderr, "quality: no manifest.json in %s\n", opt.set.c_str());
      return 1;
    }
    manifest = nlohmann::json::parse(in);
  }
  std::vector<std::string> ids, groups;
  for (const auto& c : manifest.at("cases")) {
    const std::string id = c.at("id");
    const std::string group = c.at("group");
    if (!opt.groups.empty() && std::find(opt.groups.begin(), opt.groups.end(), group) == opt.groups.end())
      continue;
    if (!opt.cases.empty() && std::find(opt.cases.begin(), opt.cases.end(), id) == opt.cases.end())
      continue;
    ids.push_back(id);
    groups.push_back(group);
  }
  if (ids.empty()) {
    std::fprintf(stderr, "quality: no case chosen\n");
    return 1;
  }

  const morla::AppPaths paths = morla::resolve_app_paths();
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::mutex print;
  const auto t0 = std::chrono::steady_clock::now();
  auto worker = [&] {
    for (size_t i = next++; i < ids.size(); i = next++) {
      const std::string& id = ids[i];
      std::vector<uint8_t> bytes;
      if (!read_file(opt.set / id / "image.png", bytes)) {
        std::lock_guard lock(print);
        std::fprintf(stderr, "%s: cannot read image.png\n", id.c_str());
        ++failures;
        continue;
      }
      auto png = opt.mask_cache.empty()
                     ? morla::process(paths, bytes, opt.quality, opt.mode, opt.refine)
                     : process_cached(paths, opt, id, bytes);
      if (!png) {
        std::lock_guard lock(print);
        std::fprintf(stderr, "%s: %s\n", id.c_str(), png.error().c_str());
        ++failures;
        continue;
      }
      const fs::path out = opt.pred / (id + ".png");
      fs::create_directories(out.parent_path());
      std::ofstream(out, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }
  };
  std::vector<std::thread> pool;
  for (unsigned j = 0; j < std::min<size_t>(opt.jobs, ids.size()); ++j) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("quality: %zu cases, quality \"%s\", mode \"%s\", refine %s, %.1f s, %d failed\n",
              ids.size(), opt.quality.c_str(), opt.mode.c_str(), opt.refine ? "on" : "off", seconds,
              failures.load());
  std::fflush(stdout);
  if (!opt.score) return failures == 0 ? 0 : 1;

  // Group means in the order the groups first appear, then all scored cases together.
  struct Totals {
    size_t cases = 0, scored = 0;
    double iou = 0, mae = 0, kept = 0;
  };
  std::vector<std::pair<std::string, Totals>> totals;
  Totals all;
  bool unreadable = false;
  if (opt.per_case) std::printf("%-48s %7s %7s %7s\n", "case", "iou", "mae", "kept");
  for (size_t i = 0; i < ids.size(); ++i) {
    const fs::path result = opt.pred / (ids[i] + ".png");
    if (!fs::exists(result)) continue;  // its failure is reported above
    std::string error;
    const Score score = score_case(result, opt.set / ids[i] / "gt_alpha.png", error);
    if (!error.empty()) {
      std::fprintf(stderr, "%s: %s\n", ids[i].c_str(), error.c_str());
      unreadable = true;
      continue;
    }
    auto group = std::find_if(totals.begin(), totals.end(),
                              [&](const auto& t) { return t.first == groups[i]; });
    if (group == totals.end()) group = totals.insert(totals.end(), {groups[i], Totals{}});
    for (Totals* t : {&group->second, &all}) {
      ++t->cases;
      t->kept += score.kept;
      if (score.scored) {
        ++t->scored;
        t->iou += score.iou;
        t->mae += score.mae;
      }
    }
    if (opt.per_case) {
      if (score.scored) {
        std::printf("%-48s %7.3f %7.4f %7.3f\n", ids[i].c_str(), score.iou, score.mae, score.kept);
      } else {
        std::printf("%-48s %7s %7s %7.3f\n", ids[i].c_str(), "-", "-", score.kept);
      }
    }
  }
  totals.emplace_back("all", all);
  std::printf("%-20s %6s %7s %7s %7s\n", "group", "cases", "iou", "mae", "kept");
  for (const auto& [name, t] : totals) {
    if (t.cases == 0) continue;
    const double c = static_cast<double>(t.cases), k = static_cast<double>(t.scored);
    if (t.scored > 0) {
      std::printf("%-20s %6zu %7.3f %7.4f %7.3f\n", name.c_str(), t.cases, t.iou / k, t.mae / k,
                  t.kept / c);
    } else {
      std::printf("%-20s %6zu %7s %7s %7.3f\n", name.c_str(), t.cases, "-", "-", t.kept / c);
    }
  }
  std::fflush(stdout);
  int status = failures == 0 && !unreadable ? 0 : 1;
  if (!opt.scorer.empty()) {
    const std::string command = "/usr/bin/python3 " + shell_quote(opt.scorer.string()) + " " +
                                shell_quote(opt.pred.string()) + " --set " +
                                shell_quote(opt.set.string()) + (opt.per_case ? " --cases" : "");
    if (std::system(command.c_str()) != 0) status = 1;
  }
  return status;
}
