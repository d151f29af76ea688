#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_test_support.h"
#include "inference/imaging/png_export.h"
#include "inference/process.h"
#include "lib/commands/admission.h"
#include "lib/commands/byte_list.h"
#include "lib/commands/commands.h"

namespace morla {
namespace {

using testing::await_reply;
using testing::deliver_request;
using testing::dispatch;
using testing::error_of;
using testing::send;
using testing::TempDir;
namespace fs = std::filesystem;

// An application folder whose included "fast" model (input 320, no logistic function) is a small
// generated model that answers with the picture's red plane, and whose face parser is a small
// generated model that classifies pixels by colour.
class ProcessImage : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "app/resources/models");
    fs::create_symlink(fs::path(MORLA_TEST_MODELS_DIR) / "seg_red_320.onnx",
                       dir_.path() / "app/resources/models/u2netp.onnx");
    // Mode "portrait" uses the face parser, a downloaded model.
    fs::create_directories(dir_.path() / "data/models");
    fs::create_symlink(fs::path(MORLA_TEST_MODELS_DIR) / "face_parser_512.onnx",
                       dir_.path() / "data/models/face-parser-resnet18.onnx");
    paths_.resource_dir = dir_.path() / "app";
    paths_.local_data_dir = dir_.path() / "data";
  }

  // A red subject of varying shade on a blue ground; `seed` varies the subject.
  static std::vector<uint8_t> picture(uint32_t seed) {
    RgbaPixels image;
    image.width = 48 + seed % 7;
    image.height = 40;
    image.data.resize(size_t{image.width} * image.height * 4);
    for (uint32_t y = 0; y < image.height; ++y) {
      for (uint32_t x = 0; x < image.width; ++x) {
        uint8_t* p = &image.data[(size_t{y} * image.width + x) * 4];
        const bool subject = x > 10 + seed % 5 && x < 36 && y > 8 && y < 32;
        p[0] = subject ? static_cast<uint8_t>(200 + (x + seed) % 50) : 20;
        p[1] = subject ? 40 : 60;
        p[2] = subject ? 30 : 200;
        p[3] = 255;
      }
    }
    auto png = encode_png_300_dpi(image);
    EXPECT_TRUE(png.ok());
    return *png;
  }

  static std::string args(const std::vector<uint8_t>& bytes, const std::string& quality, const std::string& mode,
                          bool refine) {
    return R"({"bytes":)" + write_byte_list(bytes) + R"(,"quality":)" + nlohmann::json(quality).dump() +
           R"(,"removalMode":)" + nlohmann::json(mode).dump() + R"(,"refineEdges":)" + (refine ? "true" : "false") +
           "}";
  }

  TempDir dir_;
  AppPaths paths_;
};

// The reply is the engine's PNG for exactly the arguments sent, as a compact byte list.
TEST_F(ProcessImage, RepliesWithTheEnginesPngForTheArgumentsSent) {
  const auto input = picture(0);
  struct Case {
    std::string mode;
    bool refine;
  };
  for (const Case& c : {Case{"general", false}, Case{"general", true}, Case{"logo", false}, Case{"portrait", false},
                        Case{"sepia", false}}) {
    auto expected = process(paths_, input, "fast", c.mode, c.refine);
    ASSERT_TRUE(expected.ok()) << expected.error();
    const auto reply = send("process_image", args(input, "fast", c.mode, c.refine), paths_);
    ASSERT_TRUE(reply.value.ok()) << c.mode << ": " << reply.value.error();
    EXPECT_FALSE(reply.before_return) << "the work runs on a worker thread";
    EXPECT_EQ(reply.value->rfind("[137,80,78,71,", 0), 0u);
    EXPECT_EQ(reply.value->find(' '), std::string::npos);
    auto bytes = parse_byte_list(*reply.value);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, *expected) << c.mode << " refine=" << c.refine;
  }
}

TEST_F(ProcessImage, EngineErrorsReachThePageUnchanged) {
  const auto input = picture(1);
  struct Case {
    std::vector<uint8_t> bytes;
    std::string quality;
    std::string expected;  // empty: whatever the engine itself says
  };
  const Case cases[] = {
      {{}, "fast", ""},  // an empty byte list is accepted by the dispatcher
      {{1, 2, 3}, "fast", ""},
      {input, "Fast", "Unknown quality mode: Fast"},
      {input, "max", "Bundled model is missing: " + (dir_.path() / "data/models/birefnet-general.onnx").string()},
  };
  for (const auto& c : cases) {
    const auto reply = send("process_image", args(c.bytes, c.quality, "general", false), paths_);
    ASSERT_FALSE(reply.value.ok()) << c.quality;
    if (c.expected.empty()) {
      auto direct = process(paths_, c.bytes, c.quality, "general", false);
      ASSERT_FALSE(direct.ok());
      EXPECT_EQ(reply.value.error(), direct.error());
      EXPECT_EQ(reply.value.error().rfind("Cannot read image: ", 0), 0u) << reply.value.error();
    } else {
      EXPECT_EQ(reply.value.error(), c.expected);
    }
  }
}

// Calls run side by side, each on its own worker thread, and each gets its own image back.
TEST_F(ProcessImage, ConcurrentCallsAnswerIndependently) {
  constexpr uint32_t kCalls = 6;
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<std::future<testing::Reply>> replies;
  for (uint32_t i = 0; i < kCalls; ++i) {
    inputs.push_back(picture(i));
    replies.push_back(dispatch("process_image", args(inputs.back(), "fast", i % 2 ? "sepia" : "general", false), paths_));
  }
  std::vector<std::thread::id> threads;
  for (uint32_t i = 0; i < kCalls; ++i) {
    const auto reply = await_reply(replies[i], "process_image " + std::to_string(i));
    ASSERT_TRUE(reply.value.ok()) << reply.value.error();
    auto expected = process(paths_, inputs[i], "fast", i % 2 ? "sepia" : "general", false);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(*parse_byte_list(*reply.value), *expected) << "call " << i;
    threads.push_back(reply.thread);
  }
  std::sort(threads.begin(), threads.end());
  EXPECT_GT(std::unique(threads.begin(), threads.end()) - threads.begin(), 1) << "all calls ran on one thread";
}

// However many calls arrive at once, no more engine jobs run together than fit in the memory
// budget (the engine's admission); every call is still answered. Each job here asks for a
// little over a third of the budget, so two run at once while the others wait at the gate.
TEST_F(ProcessImage, ConcurrentCallsBeyondTheBudgetWaitTheirTurn) {
  const uint64_t share = engine_admission().budget() / 3 + 1;
  constexpr size_t kFit = 2;
  const size_t calls = kFit + 3;
  std::mutex lock;
  std::condition_variable changed;
  size_t running = 0, most = 0;
  bool released = false;
  auto work = [&](const AppPaths&, std::span<const uint8_t> bytes, std::string_view, std::string_view, bool,
                  const AdmitJob& admit) -> Result<std::vector<uint8_t>> {
    if (Status admitted = admit(JobMemory{{1, 1}, "General", "Fast", share}, {}); !admitted) {
      return std::move(admitted).take_error();
    }
    std::unique_lock<std::mutex> hold(lock);
    most = std::max(most, ++running);
    changed.wait(hold, [&] { return released; });
    --running;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  const auto input = picture(1);
  std::vector<std::future<testing::Reply>> replies;
  for (size_t i = 0; i < calls; ++i) {
    replies.push_back(deliver_request([&](CommandRequest r) { process_image_command(std::move(r), work); },
                                      "process_image", args(input, "fast", "general", false), paths_));
  }
  // Every call reaches the gate: two run, the others wait there.
  size_t seen_running = 0, seen_waiting = 0;
  bool settled = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !settled && std::chrono::steady_clock::now() < until;) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      seen_running = running;
    }
    seen_waiting = engine_admission().waiting();
    settled = seen_running == kFit && seen_waiting == calls - kFit;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    const std::lock_guard<std::mutex> hold(lock);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(settled) << "expected " << kFit << " jobs running and " << calls - kFit << " waiting; last seen "
                       << seen_running << " running and " << seen_waiting << " waiting";
  for (size_t i = 0; i < calls; ++i) {
    const auto reply = await_reply(replies[i], "call " + std::to_string(i));
    EXPECT_TRUE(reply.value.ok()) << error_of(reply);
  }
  EXPECT_EQ(most, kFit);
}

// An internal error in the work (here a failed bounds check thrown by the work itself) rejects
// only its own call; calls running beside it and after it are answered normally.
TEST_F(ProcessImage, AnInternalErrorRejectsOnlyItsOwnCall) {
  const auto input = picture(2);
  auto beside = dispatch("process_image", args(input, "fast", "general", false), paths_);
  auto broken = deliver_request(
      [](CommandRequest r) {
        process_image_command(std::move(r), [](const AppPaths&, std::span<const uint8_t> bytes, std::string_view,
                                               std::string_view, bool, const AdmitJob&) -> Result<std::vector<uint8_t>> {
          return std::vector<uint8_t>{bytes[0], std::vector<uint8_t>(bytes.begin(), bytes.end()).at(bytes.size())};
        });
      },
      "process_image", args(input, "fast", "general", false), paths_);

  const auto failed = await_reply(broken, "the failing call");
  ASSERT_FALSE(failed.value.ok());
  const std::string& text = failed.value.error();
  EXPECT_EQ(text.rfind("Processing task failed: task ", 0), 0u) << text;
  EXPECT_NE(text.find(" failed with an internal error: \"vector::_M_range_check"), std::string::npos) << text;

  const auto good_beside = await_reply(beside, "the call beside it");
  EXPECT_TRUE(good_beside.value.ok()) << error_of(good_beside);
  const auto after = send("process_image", args(input, "fast", "general", false), paths_);
  EXPECT_TRUE(after.value.ok()) << error_of(after);
}

}  // namespace
}  // namespace morla
