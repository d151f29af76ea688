// A simple band split over std::thread for the engine's per-row work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace morla {

// Threads worth using on this machine (at least 1, at most 8).
inline unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

// Calls fn(begin, end) over [0, count) split into contiguous bands, one per thread, when the
// work (count * cost_per_item) is large enough to pay for the threads; otherwise inline.
template <class Fn>
void parallel_bands(size_t count, size_t cost_per_item, Fn&& fn) {
  constexpr size_t kMinWorkPerThread = 1u << 18;
  size_t threads = std::min<size_t>(worker_count(), count);
  threads = std::min<size_t>(threads, std::max<size_t>(1, count * cost_per_item / kMinWorkPerThread));
  if (threads <= 1) {
    if (count) fn(size_t{0}, count);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  const size_t step = (count + threads - 1) / threads;
  size_t inline_from = count;  // bands no thread could be started for run here
  for (size_t t = 1; t < threads; ++t) {
    const size_t b = t * step, e = std::min(count, b + step);
    if (b >= e) break;
    try {
      pool.emplace_back([&fn, b, e] { fn(b, e); });
    } catch (const std::system_error&) {
      inline_from = b;
      break;
    }
  }
  fn(size_t{0}, std::min(count, step));
  if (inline_from < count) fn(inline_from, count);
  for (auto& th : pool) th.join();
}

}  // namespace morla
