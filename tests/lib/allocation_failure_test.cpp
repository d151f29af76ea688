// Refused memory never ends the process. This program replaces the global operator new with one
// that can refuse a chosen allocation, and runs the real work with it: decoding, each removal
// mode through `process_image`, a folder batch through `batch_process`, and the build of the
// application context on its own thread. Whatever allocation is refused, on the job's own thread
// or on one of the engine's band threads, the work ends with a text and the process goes on.
//
// Only allocations made by this program's own code (the engine, the commands) are refused, not
// those inside the model runtime or the C++ library, whose own handling is not under test here.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "inference/core/image.h"
#include "inference/core/parallel.h"
#include "inference/imaging/decode.h"
#include "inference/imaging/png_export.h"
#include "inference/process.h"
#include "inference/batch.h"
#include "lib/app_context.h"
#include "lib/assets.h"
#include "lib/commands/byte_list.h"
#include "lib/commands/commands.h"

// ---------------------------------------------------------------- the refusing allocator

// The replacement operators below pair with malloc and free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern "C" char __executable_start[];  // the program's code, as the linker lays it out
extern "C" char etext[];

namespace {

struct Injection {
  std::atomic<bool> armed{false};
  pthread_t home{};                            // the thread that armed: the job's own
  std::atomic<uint64_t> seen{0};               // allocations counted since arming
  std::atomic<uint64_t> seen_elsewhere{0};     // of those, on threads other than `home`
  std::atomic<uint64_t> refuse_at{UINT64_MAX};            // refuse the allocation of this number
  std::atomic<uint64_t> refuse_elsewhere_at{UINT64_MAX};  // or this one among those elsewhere
  std::atomic<int> refused{0};
  std::atomic<int> refused_elsewhere{0};
};

Injection injection;

bool refuse(void* caller) {
  if (!injection.armed.load(std::memory_order_acquire)) return false;
  if (caller < static_cast<void*>(__executable_start) || caller >= static_cast<void*>(etext)) return false;
  const bool elsewhere = !pthread_equal(pthread_self(), injection.home);
  bool refuse = injection.seen.fetch_add(1) == injection.refuse_at.load();
  if (elsewhere && injection.seen_elsewhere.fetch_add(1) == injection.refuse_elsewhere_at.load()) refuse = true;
  if (refuse) {
    ++injection.refused;
    if (elsewhere) ++injection.refused_elsewhere;
  }
  return refuse;
}

void* allocate(std::size_t n, void* caller) {
  if (refuse(caller)) return nullptr;
  return std::malloc(n != 0 ? n : 1);
}

void* allocate_aligned(std::size_t n, std::align_val_t align, void* caller) {
  if (refuse(caller)) return nullptr;
  const std::size_t a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (n + a - 1) / a * a);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = allocate(n, __builtin_return_address(0))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n, __builtin_return_address(0))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, __builtin_return_address(0)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n, __builtin_return_address(0));
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a, __builtin_return_address(0))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a, __builtin_return_address(0))) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace morla {
namespace {

namespace fs = std::filesystem;
using testing::await_reply;
using testing::deliver_request;
using testing::TempDir;

// Arms the allocator on the calling thread for its lifetime: allocation `at` (counted from here,
// on any thread) or allocation `elsewhere_at` among those on other threads is refused.
class Refusing {
 public:
  Refusing(uint64_t at, uint64_t elsewhere_at) {
    injection.home = pthread_self();
    injection.seen = 0;
    injection.seen_elsewhere = 0;
    injection.refuse_at = at;
    injection.refuse_elsewhere_at = elsewhere_at;
    injection.armed.store(true, std::memory_order_release);
  }
  ~Refusing() { injection.armed.store(false, std::memory_order_release); }
  Refusing(const Refusing&) = delete;
  Refusing& operator=(const Refusing&) = delete;
};

constexpr uint64_t kNever = UINT64_MAX;

// Up to `most` allocation numbers spread evenly over [0, count).
std::vector<uint64_t> spread(uint64_t count, uint64_t most) {
  std::vector<uint64_t> picks;
  if (count == 0) return picks;
  const uint64_t n = std::min(count, most);
  for (uint64_t i = 0; i < n; ++i) picks.push_back(i * count / n);
  return picks;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Pictures large enough that the engine splits its rows over threads.
RgbaPixels canvas(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  RgbaPixels image;
  image.width = w;
  image.height = h;
  image.data.resize(size_t{w} * h * 4);
  for (size_t i = 0; i < image.data.size(); i += 4) {
    image.data[i] = r;
    image.data[i + 1] = g;
    image.data[i + 2] = b;
    image.data[i + 3] = 255;
  }
  return image;
}

void fill(RgbaPixels& image, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t r, uint8_t g, uint8_t b) {
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = x0; x < x1; ++x) {
      uint8_t* p = &image.data[(size_t{y} * image.width + x) * 4];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

std::vector<uint8_t> png_of(const RgbaPixels& image) { return encode_png_300_dpi(image).value(); }

// A red subject on a blue ground (general mode), a red mark on a dark page (logo mode: the
// graphic cutout), a face of the test face parser's colours on a grey wall (face cutout).
std::vector<uint8_t> subject_picture() {
  RgbaPixels image = canvas(400, 300, 20, 40, 200);
  fill(image, 100, 75, 300, 225, 230, 30, 30);
  return png_of(image);
}

std::vector<uint8_t> logo_picture() {
  RgbaPixels image = canvas(400, 300, 20, 40, 200);
  fill(image, 116, 84, 284, 216, 250, 40, 40);
  fill(image, 166, 125, 200, 166, 20, 40, 200);
  return png_of(image);
}

std::vector<uint8_t> portrait_picture() {
  RgbaPixels image = canvas(300, 375, 192, 192, 192);
  fill(image, 88, 100, 212, 275, 255, 200, 160);
  fill(image, 112, 150, 132, 162, 255, 255, 255);
  fill(image, 168, 150, 188, 162, 255, 255, 255);
  fill(image, 130, 225, 170, 237, 255, 0, 0);
  return png_of(image);
}

// Decoding: every allocation of every decoder in turn. Each refusal gives the decoding text, and
// the decoders' own structures are released (the leak check at exit would name them).
TEST(RefusedMemory, DecodingGivesItsTextForEveryRefusedAllocation) {
  const fs::path corpus = fs::path(MORLA_SOURCE_DIR) / "tests/fuzz/corpus/decode";
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    ++files;
    const std::vector<uint8_t> bytes = read_file(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    uint64_t count = 0;
    {
      Refusing none(kNever, kNever);
      ASSERT_TRUE(decode_image_limited(bytes).ok());
      count = injection.seen;
    }
    for (uint64_t at = 0; at < count; ++at) {
      SCOPED_TRACE(at);
      Result<DecodedImage> image = Error{""};
      {
        Refusing one(at, kNever);
        image = decode_image_limited(bytes);
      }
      ASSERT_FALSE(image.ok());
      EXPECT_EQ(image.error(), "Cannot read image: Not enough memory to decode the image");
    }
  }
  EXPECT_GT(files, 5u);
}

class RefusedEngineMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path models(MORLA_TEST_MODELS_DIR);
    fs::create_directories(dir_.path() / "app/resources/models");
    fs::create_directories(dir_.path() / "data/models");
    fs::create_symlink(models / "seg_red_320.onnx", dir_.path() / "app/resources/models/u2netp.onnx");
    fs::create_symlink(models / "seg_red_512.onnx", dir_.path() / "app/resources/models/logo.onnx");
    fs::create_symlink(models / "face_parser_512.onnx", dir_.path() / "data/models/face-parser-resnet18.onnx");
    paths_.resource_dir = dir_.path() / "app";
    paths_.local_data_dir = dir_.path() / "data";
  }

  // One `process_image` call whose engine work runs with the allocator armed.
  Result<std::string> process_refusing(const std::string& args, uint64_t at, uint64_t elsewhere_at) {
    auto reply = deliver_request(
        [&](CommandRequest r) {
          process_image_command(std::move(r), [at, elsewhere_at](const AppPaths& paths, std::span<const uint8_t> bytes,
                                                                 std::string_view quality, std::string_view mode,
                                                                 bool refine, const AdmitJob& admit) {
            Refusing armed(at, elsewhere_at);
            return process(paths, bytes, quality, mode, refine, admit);
          });
        },
        "process_image", args, paths_);
    return await_reply(reply, "process_image").value;
  }

  TempDir dir_;
  AppPaths paths_;
};

// Each mode's whole road (decode, model, pipeline, encoding) with one allocation refused, on the
// job's own thread or on a band thread: every call is answered, with the PNG or with a text, and
// the next call works.
TEST_F(RefusedEngineMemory, EveryModeAnswersEveryCallWithATextOrItsImage) {
  const struct {
    const char* mode;
    const char* quality;
    std::vector<uint8_t> picture;
  } cases[] = {
      {"general", "fast", subject_picture()},
      {"logo", "logo", logo_picture()},
      {"portrait", "fast", portrait_picture()},
  };
  int task_failures = 0, refused_elsewhere = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string args = R"({"bytes":)" + write_byte_list(c.picture) + R"(,"quality":")" + c.quality +
                             R"(","removalMode":")" + c.mode + R"(","refineEdges":true})";
    const auto clean = process_refusing(args, kNever, kNever);
    ASSERT_TRUE(clean.ok()) << clean.error();
    const uint64_t count = injection.seen, elsewhere = injection.seen_elsewhere;
    if (worker_count() > 1) {
      EXPECT_GT(elsewhere, 0u) << "no band ran on another thread";
    }

    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (uint64_t at : spread(count, 12)) runs.emplace_back(at, kNever);
    for (uint64_t at : spread(elsewhere, 12)) runs.emplace_back(kNever, at);
    int images = 0, texts = 0;
    for (const auto& [at, elsewhere_at] : runs) {
      SCOPED_TRACE(::testing::Message() << "refused: " << at << " / elsewhere " << elsewhere_at);
      injection.refused = 0;
      injection.refused_elsewhere = 0;
      const auto reply = process_refusing(args, at, elsewhere_at);
      refused_elsewhere += injection.refused_elsewhere;
      if (reply.ok()) {
        // None was refused: the threads took a different share of the work this time.
        ++images;
        EXPECT_EQ(*reply, *clean);
        continue;
      }
      ++texts;
      const std::string& text = reply.error();
      EXPECT_FALSE(text.empty());
      if (text.rfind("Processing task failed: task ", 0) == 0) {
        ++task_failures;
        EXPECT_NE(text.find("\"std::bad_alloc\""), std::string::npos) << text;
      }
    }
    std::printf("%s: %llu allocations, %llu on band threads; %d refusing calls: %d texts, %d images\n", c.mode,
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(elsewhere),
                static_cast<int>(runs.size()), texts, images);
    // The process is still whole: a call without refusals gives the same image again.
    const auto again = process_refusing(args, kNever, kNever);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *clean);
  }
  EXPECT_GT(task_failures, 0);
  if (worker_count() > 1) {
    EXPECT_GT(refused_elsewhere, 0) << "no refusal fell on a band thread";
  }
}

// A folder run with one allocation refused: a refusal while a file is handled fails that file
// ("{path}: {text}") and the run goes on through the others; the count is the files written, and
// no partial or temporary file is left.
TEST_F(RefusedEngineMemory, ABatchRecordsTheFileAndGoesOn) {
  TempDir folders;
  const fs::path in = folders.path() / "in", out = folders.path() / "out";
  fs::create_directories(in);
  const std::vector<uint8_t> picture = subject_picture();
  for (const char* name : {"a.png", "b.png"}) {
    std::ofstream(in / name, std::ios::binary).write(reinterpret_cast<const char*>(picture.data()),
                                                     static_cast<std::streamsize>(picture.size()));
  }
  const std::string args = R"({"inputDirectory":")" + in.string() + R"(","outputDirectory":")" + out.string() +
                           R"(","quality":"fast","removalMode":"general","refineEdges":true})";
  fs::create_directories(out);
  auto run = [&](uint64_t at, uint64_t elsewhere_at) {
    for (const auto& e : fs::directory_iterator(out)) fs::remove(e.path());
    auto reply = deliver_request(
        [&](CommandRequest r) {
          batch_process_command(std::move(r), [at, elsewhere_at](const AppPaths& paths, std::string_view input,
                                                                 std::string_view output, std::string_view quality,
                                                                 std::string_view mode, bool refine,
                                                                 const AdmitJob& admit) {
            Refusing armed(at, elsewhere_at);
            return batch(paths, input, output, quality, mode, refine, admit);
          });
        },
        "batch_process", args, paths_);
    return await_reply(reply, "batch_process").value;
  };
  const auto clean = run(kNever, kNever);
  ASSERT_TRUE(clean.ok()) << clean.error();
  const uint64_t count = injection.seen, elsewhere = injection.seen_elsewhere;

  int runs_that_went_on = 0;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (uint64_t at : spread(count, 16)) runs.emplace_back(at, kNever);
  for (uint64_t at : spread(elsewhere, 6)) runs.emplace_back(kNever, at);
  for (const auto& [at, elsewhere_at] : runs) {
    SCOPED_TRACE(::testing::Message() << "refused: " << at << " / elsewhere " << elsewhere_at);
    const auto reply = run(at, elsewhere_at);
    if (!reply.ok()) {
      // Refused before the first file or around the run: the call fails with a text.
      EXPECT_FALSE(reply.error().empty());
      continue;
    }
    const auto result = nlohmann::json::parse(*reply);
    const auto processed = result["processed"].get<size_t>();
    const auto failed = result["failed"].get<std::vector<std::string>>();
    EXPECT_EQ(processed + failed.size(), 2u) << *reply;
    std::set<std::string> written;
    for (const auto& e : fs::directory_iterator(out)) written.insert(e.path().filename().string());
    EXPECT_EQ(written.size(), processed) << *reply;
    for (const std::string& name : written) EXPECT_NE(name.find("-no-background.png"), std::string::npos) << name;
    if (!failed.empty() && processed > 0) ++runs_that_went_on;
    for (const std::string& text : failed) {
      EXPECT_EQ(text.rfind(in.string() + "/", 0), 0u) << text;
      EXPECT_NE(text.find(": "), std::string::npos) << text;
    }
  }
  EXPECT_GT(runs_that_went_on, 0);
}

// The application context is built on a thread of its own: a refusal there is a failed start-up
// with a report, never an abort.
TEST(RefusedMemory, BuildingTheContextFailsWithATextInsteadOfAborting) {
  uint64_t count = 0;
  {
    AssetTable assets = embedded_asset_table();
    Refusing none(kNever, kNever);
    ASSERT_TRUE(build_context_on_own_thread(std::move(assets)).ok());
    count = injection.seen;
  }
  ASSERT_GT(count, 0u);
  int failures = 0;
  for (uint64_t at : spread(count, 200)) {
    SCOPED_TRACE(at);
    AssetTable assets = embedded_asset_table();
    Result<ApplicationContext> built = Error{""};
    {
      Refusing one(at, kNever);
      built = build_context_on_own_thread(std::move(assets));
    }
    if (built.ok()) continue;
    ++failures;
    EXPECT_NE(built.error().find("the generated application context failed during its creation"), std::string::npos)
        << built.error();
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace morla
