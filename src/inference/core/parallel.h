// A simple band split over a pool of worker threads for the engine's per-row work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

namespace morla {

// Threads worth using on this machine (at least 1, at most 8).
inline unsigned worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 8u);
}

// Runs run(context, i) for every band index i below `bands`, on the process's worker threads and
// on the calling thread, and returns when all have ended. The calling thread takes every band that
// no worker has taken, so the call finishes also when the workers are busy (several callers at
// once, or a call made from inside a band) or could not be started. `run` must not throw.
void run_bands(size_t bands, void (*run)(void* context, size_t band), void* context);

// Calls fn(begin, end) over [0, count) split into contiguous bands when the work
// (count * cost_per_item) is large enough to pay for the threads; otherwise inline. There are
// up to three bands per thread, each taken by the next thread free: with one band per thread, a
// thread that the system paused or that drew the costlier rows held up the whole step while the
// others sat idle (about 6% of a large graphic cutout).
//
// A band that throws (a refused allocation, a failed bounds check) never ends the process: the
// first exception of any band, the calling thread's own included, is kept, every band runs to
// its end, and then that exception is rethrown on the calling thread.
template <class Fn>
void parallel_bands(size_t count, size_t cost_per_item, Fn&& fn) {
  constexpr size_t kMinWorkPerThread = 1u << 18;
  size_t threads = std::min<size_t>(worker_count(), count);
  threads = std::min<size_t>(threads, std::max<size_t>(1, count * cost_per_item / kMinWorkPerThread));
  if (threads <= 1) {
    if (count) fn(size_t{0}, count);
    return;
  }
  constexpr size_t kBandsPerThread = 3;
  const size_t bands_wanted = std::min(count, threads * kBandsPerThread);
  struct Split {
    Fn& fn;
    size_t count;
    size_t step;
    std::mutex failure_lock;
    std::exception_ptr failure;
  } split{fn, count, (count + bands_wanted - 1) / bands_wanted, {}, {}};
  const size_t bands = (count + split.step - 1) / split.step;
  run_bands(
      bands,
      [](void* context, size_t band) {
        Split& s = *static_cast<Split*>(context);
        const size_t b = band * s.step, e = std::min(s.count, b + s.step);
        try {
          s.fn(b, e);
        } catch (...) {
          const std::lock_guard<std::mutex> hold(s.failure_lock);
          if (!s.failure) s.failure = std::current_exception();
        }
      },
      &split);
  if (split.failure) std::rethrow_exception(split.failure);
}

// Runs fn(0) .. fn(count - 1) side by side, each on a thread of the pool where one is free (each
// may split its own work with parallel_bands), and returns when all have ended. For steps that
// share nothing they write: they fill the moments when one of them keeps fewer threads busy than
// there are. Exceptions as in parallel_bands.
template <class Fn>
void side_by_side(size_t count, Fn&& fn) {
  parallel_bands(count, size_t{1} << 40, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) fn(i);
  });
}

}  // namespace morla
