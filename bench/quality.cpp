// Cut-out quality on an evaluation set: runs `process` exactly as the application does (the model
// file of the chosen quality, a fresh session per image) on every case of a set folder and writes
// each result to PRED/<case id>.png, then hands the folder to the set's scorer.
//
//   quality SET PRED [--quality fast] [--mode general] [--refine on|off] [--group NAME]...
//                    [--case ID]... [--jobs N] [--scorer PATH] [--no-score] [--cases]
//
// SET holds manifest.json and one folder per case with image.png (and gt_alpha.png for the scored
// groups). --group and --case pick cases (default: all); --jobs runs that many images at once
// (default 2: each session already keeps 4 threads busy). The scorer defaults to
// ../shared/eval-dev/score.py beside the source tree; --cases asks it for per-case rows. Any mode
// text is passed on as it is, so an unknown one (for example "none") gives the model mask composed
// alone. Run by hand on a Release build; it takes a minute or two for the whole set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "inference/process.h"
#include "models/app_paths.h"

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
  fs::path scorer = fs::path(MORLA_SOURCE_DIR) / ".." / "shared" / "eval-dev" / "score.py";
  bool score = true;
  bool per_case = false;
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
    else if (!a.empty() && a[0] == '-') return usage();
    else positional.push_back(a);
  }
  if (positional.size() != 2) return usage();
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
  std::vector<std::string> ids;
  for (const auto& c : manifest.at("cases")) {
    const std::string id = c.at("id");
    const std::string group = c.at("group");
    if (!opt.groups.empty() && std::find(opt.groups.begin(), opt.groups.end(), group) == opt.groups.end())
      continue;
    if (!opt.cases.empty() && std::find(opt.cases.begin(), opt.cases.end(), id) == opt.cases.end())
      continue;
    ids.push_back(id);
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
      auto png = morla::process(paths, bytes, opt.quality, opt.mode, opt.refine);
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
  const std::string command = "/usr/bin/python3 " + shell_quote(opt.scorer.string()) + " " +
                              shell_quote(opt.pred.string()) + " --set " +
                              shell_quote(opt.set.string()) + (opt.per_case ? " --cases" : "");
  const int status = std::system(command.c_str());
  return status == 0 && failures == 0 ? 0 : 1;
}
