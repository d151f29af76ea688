// Engine work is admitted under the memory budget: the engine commands run at most as many jobs
// at once as the machine's memory allows, the others wait their turn in order of arrival, and
// every one of them is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_test_support.h"
#include "lib/commands/admission.h"
#include "lib/commands/commands.h"

namespace morla {
namespace {

using testing::await_reply;
using testing::deliver_request;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kProcessArgs = R"({"bytes":[1,2,3],"quality":"fast","removalMode":"general","refineEdges":false})";

std::string batch_args(const TempDir& dir) {
  return R"({"inputDirectory":")" + dir.str() + R"(","outputDirectory":")" + dir.str() +
         R"(","quality":"fast","removalMode":"general","refineEdges":false})";
}

// Work that the test lets finish one job at a time, recording the order in which jobs start.
class HeldWork {
 public:
  void run(int job) {
    std::unique_lock<std::mutex> hold(lock_);
    started_.push_back(job);
    ++running_;
    most_ = std::max(most_, running_);
    changed_.notify_all();
    changed_.wait(hold, [&] { return std::find(released_.begin(), released_.end(), job) != released_.end(); });
    --running_;
  }
  void release(int job) {
    const std::lock_guard<std::mutex> hold(lock_);
    released_.push_back(job);
    changed_.notify_all();
  }
  // Waits until `count` jobs have started (or a while has passed) and returns those that have.
  std::vector<int> started(size_t count, std::chrono::milliseconds patience = 30s) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, patience, [&] { return started_.size() >= count; });
    return started_;
  }
  int most() {
    const std::lock_guard<std::mutex> hold(lock_);
    return most_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> started_, released_;
  int running_ = 0, most_ = 0;
};

// With two slots, the first two requests run at once; each later one starts only when one before
// it is done, in the order the requests arrived, whichever of the engine commands they are.
TEST(Admission, RequestsBeyondTheSlotsWaitInOrderOfArrival) {
  TempDir dir;
  AdmissionGate gate(2);
  HeldWork work;
  constexpr int kJobs = 6;
  std::vector<std::future<testing::Reply>> replies;
  for (int job = 0; job < kJobs; ++job) {
    if (job % 3 == 2) {
      replies.push_back(deliver_request(
          [&, job](CommandRequest r) {
            batch_process_command(
                std::move(r),
                [&, job](const AppPaths&, std::string_view, std::string_view output, std::string_view,
                         std::string_view, bool) -> Result<BatchResult> {
                  work.run(job);
                  return BatchResult{0, {}, std::string(output)};
                },
                gate);
          },
          "batch_process", batch_args(dir), {}));
    } else {
      replies.push_back(deliver_request(
          [&, job](CommandRequest r) {
            process_image_command(
                std::move(r),
                [&, job](const AppPaths&, std::span<const uint8_t>, std::string_view, std::string_view,
                         bool) -> Result<std::vector<uint8_t>> {
                  work.run(job);
                  return std::vector<uint8_t>{static_cast<uint8_t>(job)};
                },
                gate);
          },
          "process_image", kProcessArgs, {}));
    }
  }
  std::vector<int> started = work.started(2);
  ASSERT_EQ(started.size(), 2u);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  // Nothing else starts while both slots are taken.
  EXPECT_EQ(work.started(3, 300ms).size(), 2u);

  // Releasing the running jobs one by one admits the next request in order of arrival.
  std::vector<int> order = work.started(2);
  for (int next = 2; next < kJobs; ++next) {
    work.release(next - 2);
    order = work.started(static_cast<size_t>(next) + 1);
    ASSERT_EQ(order.size(), static_cast<size_t>(next) + 1);
    EXPECT_EQ(order.back(), next);
  }
  work.release(kJobs - 2);
  work.release(kJobs - 1);
  for (int job = 0; job < kJobs; ++job) {
    const auto reply = await_reply(replies[static_cast<size_t>(job)], "job " + std::to_string(job));
    EXPECT_TRUE(reply.value.ok()) << testing::error_of(reply);
  }
  EXPECT_EQ(work.most(), 2);
}

// A request whose arguments do not decode is answered at once, also while every slot is taken,
// and its place in the queue does not hold up those behind it.
TEST(Admission, ARequestThatFailsItsArgumentsDoesNotWait) {
  AdmissionGate gate(1);
  HeldWork work;
  auto engine = [&](int job) {
    return [&, job](CommandRequest r) {
      process_image_command(
          std::move(r),
          [&, job](const AppPaths&, std::span<const uint8_t>, std::string_view, std::string_view,
                   bool) -> Result<std::vector<uint8_t>> {
            work.run(job);
            return std::vector<uint8_t>{1};
          },
          gate);
    };
  };
  auto running = deliver_request(engine(0), "process_image", kProcessArgs, {});
  ASSERT_EQ(work.started(1).size(), 1u);
  auto refused = deliver_request(engine(1), "process_image", R"({"bytes":[1]})", {});
  auto behind = deliver_request(engine(2), "process_image", kProcessArgs, {});
  const auto answered = await_reply(refused, "the request with bad arguments", std::chrono::seconds(30));
  EXPECT_EQ(testing::error_of(answered),
            "invalid args `quality` for command `process_image`: command process_image missing required key quality");
  work.release(0);
  const std::vector<int> order = work.started(2);
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  work.release(2);
  EXPECT_TRUE(await_reply(running, "job 0").value.ok());
  EXPECT_TRUE(await_reply(behind, "job 2").value.ok());
}

// The rule: half of the physical memory, one slot per estimated job, at least one.
TEST(Admission, SlotsFollowThePhysicalMemory) {
  const struct {
    uint64_t total;
    size_t slots;
  } cases[] = {
      {0, 1},
      {uint64_t{2} << 30, 1},
      {2 * kEngineJobBytes, 1},
      {4 * kEngineJobBytes - 1, 1},
      {4 * kEngineJobBytes, 2},
      {uint64_t{24} << 30, 7},
      {uint64_t{64} << 30, 20},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_slots_for_memory(c.total), c.slots) << c.total;

  TempDir dir;
  const struct {
    const char* text;
    uint64_t bytes;
  } files[] = {
      {"MemTotal:       24593000 kB\nMemFree:         1000 kB\n", uint64_t{24593000} * 1024},
      {"MemFree:         1000 kB\nMemTotal: 2048 kB\n", uint64_t{2048} * 1024},
      {"MemFree:         1000 kB\n", 0},
      {"MemTotal:  lots\n", 0},
  };
  for (const auto& f : files) {
    std::ofstream(dir.path() / "meminfo") << f.text;
    EXPECT_EQ(physical_memory_bytes((dir.path() / "meminfo").string()), f.bytes) << f.text;
  }
  EXPECT_EQ(physical_memory_bytes(dir.str("/missing")), 0u);
  EXPECT_GT(physical_memory_bytes(), 0u);
}

}  // namespace
}  // namespace morla
