// What saving a result costs, and what a save or a folder run leaves in its folder when the
// process is killed part-way.
//
//   save_bench [FOLDER...]
//       The time of saving a 20 MB result with `write_png_file` (the write of `save_output`), as
//       a new file and over an earlier one: median of 9 of each, per folder. Default folders: the
//       system's temporary folder and /dev/shm.
//   save_bench kill [FOLDER...]
//       Per folder, three series of ten kills (SIGKILL) of a child process:
//       - a save of a 20 MB result over an earlier file, killed at a random moment of the save;
//       - a folder run (general mode, the included model resources/models/u2netp.onnx, six
//         fixture photos enlarged to 1600 x 1200) into a folder that holds the results of an earlier run,
//         killed at a random moment of the run;
//       - the same run killed at a random moment of one of its writes (the child is watched
//         until it holds a file of the output folder open).
//       After each kill the folder is listed: every name that is not one of the results counts
//       as left behind, and every earlier file must be whole: its earlier content or a complete
//       new result.
#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "inference/batch.h"
#include "inference/imaging/codec.h"
#include "inference/imaging/png_export.h"
#include "inference/imaging/decode.h"
#include "lib/commands/destination.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kSaveBytes = size_t{20} << 20;
constexpr int kKills = 10;
constexpr int kBatchImages = 6;
constexpr uint32_t kBatchWidth = 1600, kBatchHeight = 1200;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string file_system_of(const fs::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return "?";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlay";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// True while `pid` holds a file of `folder` open (a write under way).
bool writes_into(pid_t pid, const fs::path& folder) {
  const std::string prefix = folder.string() + "/";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    char target[4096];
    const std::string link = fds + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string_view(target).starts_with(prefix)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A child that runs `work` after telling the parent through a pipe that it starts, then reports
// that it is done and waits to be killed. The parent must have no other threads: a child of a
// process with threads may find their locks held for ever.
struct Child {
  pid_t pid = -1;
  int from_child = -1;
};

template <class Work>
Child start_child(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    char c = 's';
    if (::write(fds[1], &c, 1) != 1) ::_exit(1);
    work();
    c = 'd';
    if (::write(fds[1], &c, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  if (::read(fds[0], &c, 1) != 1) std::exit(1);
  return {pid, fds[0]};
}

// Kills the child; true when it had finished its work before.
bool kill_child(Child& child) {
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  char c = 0;
  const bool done = ::read(child.from_child, &c, 1) == 1 && c == 'd';
  ::close(child.from_child);
  return done;
}

// Waits until the child has finished its work.
void wait_done(Child& child) {
  char c = 0;
  if (::read(child.from_child, &c, 1) != 1) std::exit(1);
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  ::close(child.from_child);
}

void time_saves(const fs::path& folder) {
  const fs::path work = folder / "morla-save-bench";
  fs::create_directories(work);
  const fs::path target = work / "result.png";
  const std::vector<uint8_t> bytes = random_bytes(kSaveBytes, 1);
  std::vector<double> fresh, replaced;
  for (int run = 0; run < 9; ++run) {
    fs::remove(target);
    auto start = Clock::now();
    if (!morla::write_png_file(target.string(), bytes)) std::exit(1);
    fresh.push_back(ms_since(start));
    start = Clock::now();
    if (!morla::write_png_file(target.string(), bytes)) std::exit(1);
    replaced.push_back(ms_since(start));
  }
  std::sort(fresh.begin(), fresh.end());
  std::sort(replaced.begin(), replaced.end());
  std::printf("%-24s %-8s %16.1f %16.1f\n", folder.c_str(), file_system_of(folder).c_str(), fresh[4],
              replaced[4]);
  fs::remove_all(work);
}

// Returns the time of one 20 MB save there.
double kill_saves(const fs::path& folder, std::mt19937& rng) {
  const fs::path work = folder / "morla-save-kill";
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path target = work / "result.png";
  const std::vector<uint8_t> earlier = random_bytes(size_t{1} << 20, 2);
  const std::vector<uint8_t> next = random_bytes(kSaveBytes, 3);
  const std::string earlier_text(earlier.begin(), earlier.end());
  const std::string next_text(next.begin(), next.end());

  // How long one save takes here, so that the moments fall inside it.
  std::vector<double> took;
  for (int run = 0; run < 3; ++run) {
    write_all(target, earlier_text);
    auto child = start_child([&] { (void)morla::write_png_file(target.string(), next); });
    const auto start = Clock::now();
    wait_done(child);
    took.push_back(ms_since(start));
  }
  std::sort(took.begin(), took.end());
  const double save_ms = took[1];

  std::printf("\n20 MB save over an earlier file, %s (%s), one save %.1f ms\n", folder.c_str(),
              file_system_of(folder).c_str(), save_ms);
  std::printf("%5s %10s %10s %14s  %s\n", "kill", "at ms", "finished", "left behind", "earlier file");
  int debris = 0, broken = 0;
  for (int kill = 1; kill <= kKills; ++kill) {
    write_all(target, earlier_text);
    const double at = std::uniform_real_distribution<double>(0, save_ms)(rng);
    auto child = start_child([&] { (void)morla::write_png_file(target.string(), next); });
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(at));
    const bool finished = kill_child(child);
    std::set<std::string> names = names_in(work);
    names.erase("result.png");
    const std::string now = read_all(target);
    const char* state = now == earlier_text ? "whole (earlier)" : now == next_text ? "whole (new)" : "DAMAGED";
    debris += static_cast<int>(names.size());
    broken += now != earlier_text && now != next_text;
    std::printf("%5d %10.1f %10s %14zu  %s\n", kill, at, finished ? "yes" : "no", names.size(), state);
    for (const auto& name : names) fs::remove(work / name);
  }
  std::printf("left behind: %d files; earlier file damaged: %d times\n", debris, broken);
  fs::remove_all(work);
  return save_ms;
}

std::string result_name(int i) { return "photo" + std::to_string(i) + "-no-background.png"; }

void kill_runs(const fs::path& folder, double save_ms, std::mt19937& rng) {
  const fs::path work = folder / "morla-run-kill";
  fs::remove_all(work);
  const fs::path in = work / "in", out = work / "out";
  fs::create_directories(in);
  fs::create_directories(out);
  // Fixture photos enlarged, with grain so that the kept subject compresses little and each
  // result is a few megabytes. Made in a child: the resampler starts worker threads, and this
  // process must have none when it forks the runs.
  auto making = start_child([&] {
    const char* const photos[] = {"astronaut", "chelsea", "coffee"};
    std::mt19937 grain(5);
    for (int i = 0; i < kBatchImages; ++i) {
      const std::string source = read_all(fs::path(MORLA_SOURCE_DIR) / "tests/fixtures/photos" /
                                          (std::string(photos[i % 3]) + ".jpg"));
      const auto decoded = morla::decode_image_limited(std::vector<uint8_t>(source.begin(), source.end()));
      if (!decoded) ::_exit(1);
      morla::RgbPixels big = morla::resize_lanczos3(morla::to_rgb8(*decoded), kBatchWidth, kBatchHeight);
      for (auto& v : big.data) v = static_cast<uint8_t>(std::clamp(int(v) + int(grain() % 17) - 8, 0, 255));
      morla::RgbaPixels image{kBatchWidth, kBatchHeight, {}};
      image.data.reserve(big.data.size() / 3 * 4);
      for (size_t p = 0; p < big.data.size(); p += 3) {
        image.data.insert(image.data.end(), {big.data[p], big.data[p + 1], big.data[p + 2], 255});
      }
      const auto png = morla::encode_png_300_dpi(image);
      if (!png) ::_exit(1);
      write_all(in / ("photo" + std::to_string(i) + ".png"), std::string(png->begin(), png->end()));
    }
  });
  wait_done(making);
  morla::AppPaths paths;
  paths.resource_dir = fs::path(MORLA_SOURCE_DIR);
  paths.local_data_dir = work / "data";
  const auto run = [&] {
    (void)morla::batch(paths, in.string(), out.string(), "fast", "general", false);
  };
  const auto reset = [&] {
    for (const auto& name : names_in(out)) fs::remove(out / name);
    for (int i = 0; i < kBatchImages; ++i) write_all(out / result_name(i), "earlier run " + std::to_string(i));
  };
  // Every name is a result of the earlier run, whole, or a complete new one.
  const auto check = [&](int& debris, int& broken) {
    std::set<std::string> names = names_in(out);
    int new_results = 0;
    for (int i = 0; i < kBatchImages; ++i) {
      const std::string name = result_name(i);
      if (names.erase(name) == 0) {
        ++broken;
        continue;
      }
      const std::string now = read_all(out / name);
      if (now == "earlier run " + std::to_string(i)) continue;
      const auto image = morla::decode_image_limited(std::vector<uint8_t>(now.begin(), now.end()));
      if (image && image->width == kBatchWidth && image->height == kBatchHeight) {
        ++new_results;
      } else {
        ++broken;
      }
    }
    debris += static_cast<int>(names.size());
    return std::make_pair(new_results, names.size());
  };

  reset();
  auto child = start_child(run);
  const auto start = Clock::now();
  wait_done(child);
  const double run_ms = ms_since(start);
  uintmax_t result_bytes = 0;
  for (int i = 0; i < kBatchImages; ++i) result_bytes += fs::file_size(out / result_name(i));
  std::printf("\nfolder run of %d images into earlier results, %s (%s), one run %.0f ms, results %.1f MB\n",
              kBatchImages, out.c_str(), file_system_of(folder).c_str(), run_ms,
              static_cast<double>(result_bytes) / 1e6);
  // About how long one result's write lasts, from the time of a 20 MB save.
  const double write_ms = save_ms * static_cast<double>(result_bytes) / kBatchImages / kSaveBytes;
  std::printf("%5s %-9s %10s %10s %12s %14s\n", "kill", "moment", "at ms", "in write", "new results",
              "left behind");
  int debris = 0, broken = 0;
  for (const bool in_a_write : {false, true}) {
    for (int kill = 1; kill <= kKills; ++kill) {
      reset();
      const double at = std::uniform_real_distribution<double>(0, in_a_write ? run_ms * 0.75 : run_ms)(rng);
      auto running = start_child(run);
      const auto began = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(at));
      if (in_a_write) {
        // Watched without a pause: on a fast disk a write lasts a few milliseconds.
        while (!writes_into(running.pid, out) && ms_since(began) < run_ms * 2) {
        }
        std::this_thread::sleep_for(
            std::chrono::duration<double, std::milli>(std::uniform_real_distribution<double>(0, write_ms)(rng)));
      }
      const bool writing = writes_into(running.pid, out);
      const double killed_at = ms_since(began);
      kill_child(running);
      const auto [new_results, left] = check(debris, broken);
      std::printf("%5d %-9s %10.0f %10s %12d %14zu\n", kill, in_a_write ? "in write" : "any", killed_at,
                  writing ? "yes" : "no", new_results, left);
    }
  }
  std::printf("left behind: %d files; earlier results damaged or missing: %d\n", debris, broken);
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit makes the write fail with its error, not end the process.
  ::signal(SIGXFSZ, SIG_IGN);
  int first = 1;
  const bool kill_mode = argc > 1 && std::string(argv[1]) == "kill";
  if (kill_mode) first = 2;
  std::vector<fs::path> folders;
  for (int i = first; i < argc; ++i) folders.emplace_back(argv[i]);
  if (folders.empty()) {
    folders.push_back(fs::temp_directory_path());
    if (fs::is_directory("/dev/shm")) folders.emplace_back("/dev/shm");
  }
  if (!kill_mode) {
    std::printf("%-24s %-8s %16s %16s\n", "folder", "fs", "new file ms", "replace ms");
    for (const auto& folder : folders) time_saves(folder);
    return 0;
  }
  std::mt19937 rng(std::random_device{}());
  for (const auto& folder : folders) {
    const double save_ms = kill_saves(folder, rng);
    kill_runs(folder, save_ms, rng);
  }
  return 0;
}
