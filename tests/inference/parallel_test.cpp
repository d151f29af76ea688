#include "inference/core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace morla {
namespace {

// Enough work for every worker thread: each item is counted as a large row.
constexpr size_t kItems = 64;
constexpr size_t kCost = size_t{1} << 20;

TEST(ParallelBands, CoversEveryItemOnceOverSeveralThreads) {
  std::vector<std::atomic<int>> seen(kItems);
  std::mutex lock;
  std::vector<std::thread::id> threads;
  parallel_bands(kItems, kCost, [&](size_t b, size_t e) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      threads.push_back(std::this_thread::get_id());
    }
    for (size_t i = b; i < e; ++i) seen[i]++;
  });
  for (size_t i = 0; i < kItems; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
  if (worker_count() > 1) {
    EXPECT_GT(threads.size(), 1u);
  }
}

// A band that throws, on a started thread or on the calling thread's own share, is reported on
// the calling thread after every other band has run to its end; the process goes on.
TEST(ParallelBands, AnExceptionInAnyBandReachesTheCallerAfterAllBandsEnd) {
  if (worker_count() < 2) GTEST_SKIP() << "one worker: every band runs on the calling thread";
  const std::thread::id caller = std::this_thread::get_id();
  const struct {
    const char* name;
    bool on_caller;  // which band throws: the calling thread's own, or one on a started thread
  } cases[] = {{"a started thread's band", false}, {"the calling thread's band", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> done{0};
    std::atomic<bool> claimed{false};
    std::atomic<int> thrown{0};
    try {
      parallel_bands(kItems, kCost, [&](size_t b, size_t e) {
        const bool here = std::this_thread::get_id() == caller;
        if (here == c.on_caller && !claimed.exchange(true)) {
          if (!here) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++thrown;
          throw std::bad_alloc();
        }
        // The other bands take a while, so that they are still running when the first one throws.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        done += e - b;
      });
      ADD_FAILURE() << "no exception reached the caller";
    } catch (const std::bad_alloc&) {
    }
    ASSERT_EQ(thrown.load(), 1) << "no band of the kind under test ran";
    // Every band but the one that threw ran to its end before the call returned.
    EXPECT_GT(done.load(), 0u);
    EXPECT_LT(done.load(), kItems);
    const size_t finished = done.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done.load(), finished) << "a band was still running after the call returned";
  }
}

// The first exception wins when several bands throw; the others are dropped.
TEST(ParallelBands, SeveralFailingBandsGiveOneException) {
  int caught = 0;
  try {
    parallel_bands(kItems, kCost, [](size_t, size_t) { throw std::runtime_error("band failed"); });
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "band failed");
    ++caught;
  }
  EXPECT_EQ(caught, 1);
}

// The worker threads are shared: calls made at once from several threads, and calls made from
// inside a band, each cover their own items exactly once and return, whoever runs their bands.
TEST(ParallelBands, ConcurrentAndNestedCallsEachCoverTheirItems) {
  constexpr size_t kCallers = 6;
  std::vector<std::vector<std::atomic<int>>> seen(kCallers);
  for (auto& s : seen) s = std::vector<std::atomic<int>>(kItems * kItems);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        parallel_bands(kItems, kCost, [&](size_t b, size_t e) {
          for (size_t i = b; i < e; ++i) {
            parallel_bands(kItems, kCost, [&](size_t ib, size_t ie) {
              for (size_t j = ib; j < ie; ++j) seen[c][i * kItems + j]++;
            });
          }
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < kCallers; ++c) {
    for (size_t i = 0; i < kItems * kItems; ++i) ASSERT_EQ(seen[c][i].load(), 20) << c << " " << i;
  }
}

}  // namespace
}  // namespace morla
