// A simple band split over std::thread for the engine's per-row work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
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
//
// A band that throws (a refused allocation, a failed bounds check) never ends the process: the
// first exception of any band, the calling thread's own included, is kept, every band runs to
// its end and every thread is joined, and then that exception is rethrown on the calling thread.
// Bands that no thread could be started for run on the calling thread.
template <class Fn>
void parallel_bands(size_t count, size_t cost_per_item, Fn&& fn) {
  constexpr size_t kMinWorkPerThread = 1u << 18;
  size_t threads = std::min<size_t>(worker_count(), count);
  threads = std::min<size_t>(threads, std::max<size_t>(1, count * cost_per_item / kMinWorkPerThread));
  if (threads <= 1) {
    if (count) fn(size_t{0}, count);
    return;
  }
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto run_band = [&](size_t b, size_t e) noexcept {
    try {
      fn(b, e);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  const size_t step = (count + threads - 1) / threads;
  size_t rest = std::min(count, step);  // where the bands not given to a thread begin
  {
    std::vector<std::thread> pool;
    // Joins whatever was started, also when starting the next thread fails.
    struct JoinAll {
      std::vector<std::thread>& pool;
      ~JoinAll() {
        for (auto& th : pool)
          if (th.joinable()) th.join();
      }
    } join_all{pool};
    try {
      pool.reserve(threads - 1);
      for (size_t t = 1; t < threads && rest < count; ++t) {
        const size_t b = rest, e = std::min(count, b + step);
        pool.emplace_back([&run_band, b, e] { run_band(b, e); });
        rest = e;
      }
    } catch (...) {
      // No thread (std::system_error) or no memory for one (std::bad_alloc): the calling
      // thread takes the bands that have none.
    }
    run_band(size_t{0}, std::min(count, step));
    if (rest < count) run_band(rest, count);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace morla
