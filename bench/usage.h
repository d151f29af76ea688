// What the benchmarks measure of a call, and the real images they run on.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "inference/core/image.h"
#include "inference/imaging/codec.h"

namespace morla::bench {

// Wall time, CPU time of every thread (user and system), minor page faults and the peak resident
// memory above what the process held when the call began.
struct Usage {
  double wall_ms = 0, user_ms = 0, sys_ms = 0;
  long minflt = 0;
  double peak_mb = 0;
};

inline long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return 0;
}

// Runs fn once and measures it. The process's peak resident memory is reset first.
inline Usage measure(const std::function<void()>& fn) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rss0 = status_kb("VmRSS");
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const auto t1 = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &r1);
  const auto ms = [](const timeval& a, const timeval& b) {
    return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_usec - a.tv_usec) / 1e3;
  };
  Usage u;
  u.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  u.user_ms = ms(r0.ru_utime, r1.ru_utime);
  u.sys_ms = ms(r0.ru_stime, r1.ru_stime);
  u.minflt = r1.ru_minflt - r0.ru_minflt;
  u.peak_mb = static_cast<double>(status_kb("VmHWM") - rss0) / 1024.0;
  return u;
}

// The run whose wall time is the median, with that run's other figures.
inline Usage median(std::vector<Usage> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Usage& a, const Usage& b) { return a.wall_ms < b.wall_ms; });
  return runs[runs.size() / 2];
}

// The development evaluation set (../shared/eval-dev builds it): real photographs and real
// graphics with their true alpha.
inline std::filesystem::path dev_set() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/root") / ".cache" / "morla-dev-eval";
}

// A subject photographed on a real background, and a graphic printed on a real texture.
inline std::filesystem::path default_photo() {
  return dev_set() / "general" / "g27_final-roll-call" / "image.png";
}
inline std::filesystem::path default_graphic() {
  return dev_set() / "logo" / "l08_inkscape_icon_01" / "image.png";
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The image scaled with Lanczos3 to about `megapixels`, its aspect kept.
inline RgbPixels scaled_to(const RgbPixels& source, double megapixels) {
  const double aspect = static_cast<double>(source.width) / source.height;
  const auto w = static_cast<uint32_t>(std::lround(std::sqrt(megapixels * 1e6 * aspect)));
  const auto h = static_cast<uint32_t>(std::lround(w / aspect));
  return resize_lanczos3(source, w, h);
}

}  // namespace morla::bench
