// Engine work is admitted under a memory budget: each job holds its estimate, jobs run side by
// side while their estimates fit, the others wait their turn in order of arrival, a job that
// could never fit is refused at once, and every request is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_test_support.h"
#include "inference/batch.h"
#include "inference/core_fixtures.h"
#include "inference/imaging/png_export.h"
#include "inference/job_memory.h"
#include "inference/process.h"
#include "lib/commands/admission.h"
#include "lib/commands/byte_list.h"
#include "lib/commands/commands.h"

namespace morla {
namespace {

using testing::await_reply;
using testing::deliver_request;
using testing::error_of;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- the gate's accounting

// One step of a scenario on a gate: a request arrives, asks to hold bytes (on a thread of its
// own, as a task would), or leaves. After each step the gate is left to settle (every hold has
// returned or waits) and what each request has been given is compared.
struct Step {
  enum Kind { Arrive, Hold, Leave } kind;
  char who;
  uint64_t bytes = 0;
  std::string admitted;  // after the step: who holds, in order of arrival ("" for nobody)
  uint64_t held = 0;     // after the step: the gate's total
  std::string refused;   // after the step: whose last hold was refused
};

Step arrive(char who) { return {Step::Arrive, who, 0, "", 0, ""}; }
Step hold(char who, uint64_t bytes, std::string admitted, uint64_t held, std::string refused = "") {
  return {Step::Hold, who, bytes, std::move(admitted), held, std::move(refused)};
}
Step leave(char who, std::string admitted, uint64_t held) { return {Step::Leave, who, 0, std::move(admitted), held, ""}; }

struct Scenario {
  Scenario(const char* name, uint64_t budget, std::vector<Step> steps, std::map<char, int> let_go = {})
      : name(name), budget(budget), steps(std::move(steps)), let_go(std::move(let_go)) {}
  const char* name;
  uint64_t budget;
  std::vector<Step> steps;
  std::map<char, int> let_go;  // how often each request was asked to let go of its memory
};

class GateScript {
 public:
  explicit GateScript(uint64_t budget) : state_(new State(budget)) {}
  ~GateScript() {
    if (!state_->with(Asking).empty()) {
      // A hold that never returned: its thread keeps what it uses, so that a faulty gate fails
      // the test instead of hanging it.
      ADD_FAILURE() << "still waiting at the end: " << state_->with(Asking);
      for (auto& thread : state_->threads) thread.detach();
      (void)state_.release();
      return;
    }
    for (auto& [who, request] : state_->requests) request.ticket.reset();
    for (auto& thread : state_->threads) thread.join();
  }

  void arrive(char who) { state_->requests[who].ticket.emplace(state_->gate.arrive()); }
  void hold(char who, uint64_t bytes) {
    Request& request = state_->requests[who];
    request.outcome = Asking;
    ++state_->asked;
    State* state = state_.get();
    state_->threads.emplace_back([state, &request, bytes] {
      const bool ok = request.ticket->hold(bytes, [&request] { ++request.let_go; });
      request.outcome = ok ? Holds : Refused;
      ++state->answered;
    });
  }
  void leave(char who) {
    Request& request = state_->requests[who];
    if (request.outcome == Asking) {
      ADD_FAILURE() << who << " cannot leave while it waits";
      return;
    }
    request.ticket.reset();
    request.outcome = Left;
  }
  // Waits until every hold has returned or waits inside the gate without having been admitted.
  // The gate admits under its lock, so a hold that has been admitted and whose thread has not
  // returned yet counts as neither, and the scenario is not settled until that thread has run.
  bool settle() {
    const auto settled = [&] { return state_->answered + state_->gate.waiting() == state_->asked; };
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (settled()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::string with(int outcome) const { return state_->with(outcome); }
  int let_go(char who) { return state_->requests[who].let_go; }
  AdmissionGate& gate() { return state_->gate; }

  enum Outcome { None, Asking, Holds, Refused, Left };

 private:
  struct Request {
    std::optional<AdmissionGate::Ticket> ticket;
    std::atomic<int> outcome{None};
    std::atomic<int> let_go{0};
  };
  struct State {
    explicit State(uint64_t budget) : gate(budget) {}
    std::string with(int outcome) const {
      std::string out;
      for (const auto& [who, request] : requests) {
        if (request.outcome == outcome) out += who;
      }
      return out;
    }
    AdmissionGate gate;
    std::map<char, Request> requests;
    std::vector<std::thread> threads;
    std::atomic<size_t> asked{0}, answered{0};
  };
  std::unique_ptr<State> state_;
};

TEST(AdmissionGate, HoldsBytesInOrderOfArrivalWithinTheBudget) {
  const Scenario scenarios[] = {
      {"jobs run side by side while their estimates fit; the next waits for memory",
       10,
       {arrive('a'), arrive('b'), arrive('c'),
        hold('a', 4, "a", 4), hold('b', 6, "ab", 10), hold('c', 1, "ab", 10),
        leave('a', "bc", 7), leave('b', "c", 1)}},
      {"a later small job does not overtake an earlier large one",
       10,
       {arrive('a'), arrive('b'), arrive('c'),
        hold('a', 6, "a", 6), hold('b', 6, "a", 6), hold('c', 1, "a", 6),
        leave('a', "bc", 7)}},
      {"a request that has not asked yet holds up those behind it",
       10,
       {arrive('a'), arrive('b'), hold('b', 1, "", 0), hold('a', 2, "ab", 3)}},
      {"a job over the whole budget is refused at once, also while others hold memory",
       10,
       {arrive('a'), arrive('b'), arrive('c'),
        hold('a', 9, "a", 9), hold('b', 11, "a", 9, "b"),
        leave('b', "a", 9), hold('c', 10, "a", 9), leave('a', "c", 10)}},
      {"a folder run lowers its hold for a smaller file, which lets the next request in",
       10,
       {arrive('f'), arrive('p'),
        hold('f', 8, "f", 8), hold('p', 5, "f", 8), hold('f', 2, "fp", 7)}},
      {"a folder run takes more at once when nobody waits and it fits",
       10,
       {arrive('f'), arrive('g'),
        hold('f', 2, "f", 2), hold('g', 3, "fg", 5), hold('f', 7, "fg", 10)}},
      {"a folder run that asks for more while another waits lets go of its memory and queues behind it",
       10,
       {arrive('f'), arrive('g'), arrive('p'), hold('f', 4, "f", 4), hold('g', 3, "fg", 7), hold('p', 5, "fg", 7),
        hold('f', 6, "gp", 8), leave('g', "p", 5), leave('p', "f", 6)},
       {{'f', 1}}},
      {"a folder run that must wait for more queues behind requests that arrived meanwhile",
       10,
       {arrive('f'), arrive('g'), hold('f', 4, "f", 4), hold('g', 5, "fg", 9),
        arrive('p'), hold('f', 6, "g", 5), hold('p', 5, "gp", 10),
        leave('g', "p", 5), leave('p', "f", 6)},
       {{'f', 1}}},
      {"a folder run's file over the budget is refused and the run keeps what it holds",
       10,
       {arrive('f'), hold('f', 3, "f", 3), hold('f', 12, "", 3, "f"), hold('f', 5, "f", 5)}},
      {"with the machine's memory unknown, jobs run one at a time and none is refused",
       0,
       {arrive('a'), arrive('b'), hold('a', uint64_t{1} << 50, "a", uint64_t{1} << 50),
        hold('b', 1, "a", uint64_t{1} << 50), leave('a', "b", 1)}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    GateScript script(scenario.budget);
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      switch (step.kind) {
        case Step::Arrive: script.arrive(step.who); continue;
        case Step::Hold: script.hold(step.who, step.bytes); break;
        case Step::Leave: script.leave(step.who); break;
      }
      ASSERT_TRUE(script.settle()) << "step " << i << " did not settle";
      EXPECT_EQ(script.with(GateScript::Holds), step.admitted) << "step " << i;
      EXPECT_EQ(script.with(GateScript::Refused), step.refused) << "step " << i;
      EXPECT_EQ(script.gate().held(), step.held) << "step " << i;
    }
    for (const auto& [who, times] : scenario.let_go) EXPECT_EQ(script.let_go(who), times) << who;
    for (char who : std::string("abcfgp")) {
      if (!scenario.let_go.count(who)) {
        EXPECT_EQ(script.let_go(who), 0) << who;
      }
    }
  }
}

TEST(AdmissionGate, RefusalTextsNameTheImageTheModeAndTheMemory) {
  const struct {
    JobMemory job;
    uint64_t budget;
    const char* text;
  } cases[] = {
      {{{14000, 14000}, "Logo", "Logo", 14'266'391'808}, 12'637'220'864,
       "This 14000 \u00d7 14000 image needs about 14.3 GB of memory in Logo mode, more than the 12.6 GB this "
       "computer can give it"},
      // The need is rounded up and the budget down, so that the two never read alike.
      {{{9000, 7000}, "General", "Fast", 12'600'000'001}, 12'699'999'999,
       "This 9000 \u00d7 7000 image needs about 12.7 GB of memory in General mode, more than the 12.6 GB this "
       "computer can give it"},
      {{{800, 600}, "Face Cutout", "Face Cutout", 900'000'000}, 899'999'999,
       "This 800 \u00d7 600 image needs about 0.9 GB of memory in Face Cutout mode, more than the 0.8 GB this "
       "computer can give it"},
      {{{0, 0}, "General", "Max Quality", 3'436'183'552}, 2'000'000'000,
       "The Max Quality model needs about 3.5 GB of memory in General mode, more than the 2.0 GB this computer "
       "can give it"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_refusal_text(c.job, c.budget), c.text);
}

// The estimate grows with the pixels at the mode's rate, on top of the model's session; the face
// cutout counts the face parser whatever model was asked for, and other mode texts count as
// "general".
TEST(AdmissionGate, EstimatesFollowTheModeTheModelAndThePixels) {
  const ModelDefinition& fast = *definition("fast").value();
  const ModelDefinition& max = *definition("max").value();
  const JobMemory small = job_memory(fast, "logo", {1000, 1000});
  const JobMemory large = job_memory(fast, "logo", {2000, 1000});
  EXPECT_EQ(large.bytes - small.bytes, 1'000'000 * kModeMemory[1].bytes_per_pixel);
  EXPECT_EQ(small.mode_name, "Logo");
  EXPECT_EQ(small.model_name, "Fast");
  EXPECT_GT(job_memory(max, "general", {1000, 1000}).bytes, job_memory(fast, "general", {1000, 1000}).bytes);
  EXPECT_GT(small.bytes, job_memory(fast, "general", {1000, 1000}).bytes);
  const JobMemory other = job_memory(fast, "sepia", {1000, 1000});
  EXPECT_EQ(other.bytes, job_memory(fast, "general", {1000, 1000}).bytes);
  EXPECT_EQ(other.mode_name, "sepia");
  EXPECT_EQ(job_memory(fast, "general", {}).bytes, kModelMemory[0].session_bytes + kModeMemory[0].fixed_bytes);
}

TEST(AdmissionGate, TheBudgetIsHalfThePhysicalMemory) {
  EXPECT_EQ(engine_budget_for_memory(uint64_t{24682072} * 1024), uint64_t{12637220864});
  EXPECT_EQ(engine_admission().budget(), engine_budget_for_memory(physical_memory_bytes()));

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

// ---------------------------------------------------------------- through the commands

const std::string kProcessArgs = R"({"bytes":[1,2,3],"quality":"fast","removalMode":"general","refineEdges":false})";

std::string batch_args(const std::string& input, const std::string& output, const std::string& mode = "general") {
  return R"({"inputDirectory":)" + nlohmann::json(input).dump() + R"(,"outputDirectory":)" +
         nlohmann::json(output).dump() + R"(,"quality":"fast","removalMode":)" + nlohmann::json(mode).dump() +
         R"(,"refineEdges":false})";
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

// A job of `bytes` through the engine's admission, as the engine asks for it.
Status admit_bytes(const AdmitJob& admit, uint64_t bytes) { return admit(JobMemory{{1, 1}, "General", "Fast", bytes}, {}); }

// With a budget for two jobs, the first two requests run at once; each later one starts only
// when one before it is done, in the order the requests arrived, whichever of the engine
// commands they are.
TEST(Admission, RequestsBeyondTheBudgetWaitInOrderOfArrival) {
  TempDir dir;
  AdmissionGate gate(100);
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
                         std::string_view, bool, const AdmitJob& admit) -> Result<BatchResult> {
                  if (Status admitted = admit_bytes(admit, 50); !admitted) return std::move(admitted).take_error();
                  work.run(job);
                  return BatchResult{0, {}, std::string(output)};
                },
                gate);
          },
          "batch_process", batch_args(dir.str(), dir.str()), {}));
    } else {
      replies.push_back(deliver_request(
          [&, job](CommandRequest r) {
            process_image_command(
                std::move(r),
                [&, job](const AppPaths&, std::span<const uint8_t>, std::string_view, std::string_view, bool,
                         const AdmitJob& admit) -> Result<std::vector<uint8_t>> {
                  if (Status admitted = admit_bytes(admit, 50); !admitted) return std::move(admitted).take_error();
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
  // Nothing else starts while the budget is taken.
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
  EXPECT_EQ(gate.held(), 0u);
}

// A request whose arguments do not decode is answered at once, also while the budget is taken,
// and its place in the queue does not hold up those behind it.
TEST(Admission, ARequestThatFailsItsArgumentsDoesNotWait) {
  AdmissionGate gate(100);
  HeldWork work;
  auto engine = [&](int job) {
    return [&, job](CommandRequest r) {
      process_image_command(
          std::move(r),
          [&, job](const AppPaths&, std::span<const uint8_t>, std::string_view, std::string_view, bool,
                   const AdmitJob& admit) -> Result<std::vector<uint8_t>> {
            if (Status admitted = admit_bytes(admit, 100); !admitted) return std::move(admitted).take_error();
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

// A PNG whose header claims 20000 x 15000 pixels; its image data is never read.
std::vector<uint8_t> huge_png_header() {
  testing::Bytes png = testing::png_signature();
  testing::put_chunk(png, "IHDR", testing::ihdr(20000, 15000, 8, 2));
  testing::put_chunk(png, "IDAT", {0x78, 0x01});
  testing::put_chunk(png, "IEND", {});
  return png;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> small_picture() {
  RgbaPixels image;
  image.width = 30;
  image.height = 20;
  image.data.assign(30 * 20 * 4, 255);
  for (size_t i = 0; i < image.data.size(); i += 4) image.data[i + 2] = (i / 4) % 30 < 12 ? 255 : 0;
  return encode_png_300_dpi(image).value();
}

// With the real engine on a small generated model ("fast" answers with the red plane) and a
// budget of 2 GB: an image whose estimate alone exceeds the budget is refused at once, before
// it is decoded, with the text that names its size, its mode and the memory; in a folder run
// such a file is one failure and the other files are written.
TEST(Admission, AnImageTooLargeForTheBudgetIsRefusedWithItsSize) {
  TempDir dir;
  fs::create_directories(dir.path() / "app/resources/models");
  fs::create_symlink(fs::path(MORLA_TEST_MODELS_DIR) / "seg_red_320.onnx", dir.path() / "app/resources/models/u2netp.onnx");
  AppPaths paths;
  paths.resource_dir = dir.path() / "app";
  paths.local_data_dir = dir.path() / "data";
  constexpr uint64_t kBudget = 2'000'000'000;
  AdmissionGate gate(kBudget);
  const std::string expected = memory_refusal_text(job_memory(*definition("fast").value(), "general", {20000, 15000}), kBudget);
  EXPECT_EQ(expected.rfind("This 20000 \u00d7 15000 image needs about ", 0), 0u) << expected;
  EXPECT_NE(expected.find(" GB of memory in General mode, more than the 2.0 GB this computer can give it"),
            std::string::npos)
      << expected;

  // Another request holds memory meanwhile: the refusal does not wait for it.
  AdmissionGate::Ticket other = gate.arrive();
  ASSERT_TRUE(other.hold(kBudget / 2));
  const std::string args = R"({"bytes":)" + write_byte_list(huge_png_header()) +
                           R"(,"quality":"fast","removalMode":"general","refineEdges":false})";
  auto refused = deliver_request([&](CommandRequest r) { process_image_command(std::move(r), process, gate); },
                                 "process_image", args, paths);
  EXPECT_EQ(error_of(await_reply(refused, "the large image", std::chrono::seconds(60))), expected);

  fs::create_directories(dir.path() / "in");
  fs::create_directories(dir.path() / "out");
  write_file(dir.path() / "in/a.png", small_picture());
  write_file(dir.path() / "in/huge.png", huge_png_header());
  write_file(dir.path() / "in/c.png", small_picture());
  auto run = deliver_request([&](CommandRequest r) { batch_process_command(std::move(r), batch, gate); },
                             "batch_process", batch_args(dir.str("/in"), dir.str("/out")), paths);
  const auto reply = await_reply(run, "the folder run");
  ASSERT_TRUE(reply.value.ok()) << error_of(reply);
  const auto result = nlohmann::json::parse(*reply.value);
  EXPECT_EQ(result["processed"], 2);
  EXPECT_EQ(result["failed"], nlohmann::json::array({dir.str("/in/huge.png") + ": " + expected}));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "out/a-no-background.png"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "out/c-no-background.png"));
  EXPECT_FALSE(fs::exists(dir.path() / "out/huge-no-background.png"));
  EXPECT_EQ(gate.held(), kBudget / 2);
}

}  // namespace
}  // namespace morla
