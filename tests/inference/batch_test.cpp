#include "inference/batch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "inference/imaging/codec.h"
#include "inference/imaging/decode.h"
#include "inference/imaging/png_export.h"
#include "inference/pipeline.h"
#include "inference/runtime/processor.h"
#include "face_scene.h"
#include "pixel_grids.h"

namespace morla {
namespace {
namespace fs = std::filesystem;

const fs::path kModels = MORLA_TEST_MODELS_DIR;

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("morla-batch-" + std::to_string(rd()));
    fs::create_directories(root_ / "res" / "resources" / "models");
    fs::create_directories(root_ / "data" / "models");
    fs::create_directories(root_ / "in");
    paths_.resource_dir = root_ / "res";
    paths_.local_data_dir = root_ / "data";
    fs::copy_file(kModels / "seg_red_320.onnx", root_ / "res" / "resources" / "models" / "u2netp.onnx");
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(root_ / "in" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::set<std::string> outputs(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  std::string in(const std::string& name) { return (root_ / "in" / name).string(); }
  // The output folder, holding "earlier run" under `name` as a result of an earlier run.
  fs::path output_with_earlier_result(const std::string& name) {
    const fs::path out = root_ / "out";
    fs::create_directories(out);
    std::ofstream(out / name) << "earlier run";
    return out;
  }
  static std::string text_of(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  fs::path root_;
  AppPaths paths_;
};

std::vector<uint8_t> picture(uint32_t w, uint32_t h) {
  RgbPixels rgb = testing::solid_rgb(w, h, 20, 40, 200);
  testing::fill_rgb(rgb, w / 4, h / 4, w - w / 4, h - h / 4, 230, 30, 30);
  return encode_png_300_dpi(testing::rgba_of(rgb, 255)).value();
}

TEST_F(BatchTest, ProcessesTheFourExtensionsAndCollectsFailures) {
  // Content decides the format, so PNG bytes stand in under every name.
  for (const char* name : {"good.png", "Photo.JPG", "a.JpEg", "b.WEBP", ".hidden.png",
                           "archive.final.png", "cat.png", "cat.jpg", "\xFF\xFE.png"}) {
    put(name, picture(40, 30));
  }
  for (const char* name : {"c.gif", "d.heic", "README", ".DS_Store", "e.png.bak", "f.", ".png"}) {
    put(name, picture(8, 8));
  }
  put("x.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  fs::create_directories(root_ / "in" / "shots.png" / "inner.png");
  // A named pipe is read like any file: it must fail, not wait for a writer.
  ASSERT_EQ(mkfifo((root_ / "in" / "pipe.png").c_str(), 0600), 0);

  const std::string out_dir = (root_ / "out" / "nested").string() + "/";
  const auto result = batch(paths_, (root_ / "in").string(), out_dir, "fast", "general", true);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->processed, 9u);
  EXPECT_EQ(result->output_directory, out_dir);
  // cat.png and cat.jpg: the one listed second gets the numbered name.
  EXPECT_EQ(outputs(out_dir),
            (std::set<std::string>{"good-no-background.png", "Photo-no-background.png",
                                   "a-no-background.png", "b-no-background.png",
                                   ".hidden-no-background.png", "archive.final-no-background.png",
                                   "cat-no-background.png", "cat-no-background (2).png",
                                   "image-no-background.png"}));
  std::vector<std::string> failed = result->failed;
  std::sort(failed.begin(), failed.end());
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].rfind(in("pipe.png") + ": Cannot read image: ", 0), 0u) << failed[0];
  EXPECT_EQ(failed[1], in("shots.png") + ": Is a directory (os error 21)");
  EXPECT_EQ(failed[2].rfind(in("x.png") + ": Cannot read image: ", 0), 0u) << failed[2];

  // General mode neither trims nor upscales: the result has the input's size.
  const auto written = decode_image_limited(
      [&] {
        std::ifstream f(fs::path(out_dir) / "good-no-background.png", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
      }());
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->width, 40u);
  EXPECT_EQ(written->height, 30u);
}

TEST_F(BatchTest, PreparationFailuresEndTheRunBeforeTheOutputFolder) {
  put("one.png", picture(16, 16));
  fs::copy_file(kModels / "seg_red_320.onnx", root_ / "data" / "models" / "birefnet-general.onnx");
  std::ofstream(root_ / "data" / "models" / "birefnet-general-lite.onnx") << "not a model";
  const fs::path out = root_ / "out";
  const struct {
    const char* name;
    std::string quality;
    std::string mode;
    std::string want;  // empty: any text
  } cases[] = {
      {"unknown id", "Max", "general", "Unknown quality mode: Max"},
      {"portrait forces the face parser", "fast", "portrait", "Face Cutout model is not installed"},
      {"model that does not load", "balanced", "general", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = batch(paths_, (root_ / "in").string(), out.string(), c.quality, c.mode, true);
    ASSERT_FALSE(r.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_FALSE(fs::exists(out));
  }
  fs::remove(root_ / "data" / "models" / "birefnet-general.onnx");
  const auto absent = batch(paths_, (root_ / "in").string(), out.string(), "max", "general", true);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), "Max Quality model is not installed");
  EXPECT_FALSE(fs::exists(out));

  // An input folder that cannot be listed fails after the output folder has been made.
  const auto missing = batch(paths_, (root_ / "nowhere").string(), out.string(), "fast", "general", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(out));

  // An output path that is a file cannot be created.
  std::ofstream(root_ / "blocker") << "x";
  const auto blocked =
      batch(paths_, (root_ / "in").string(), (root_ / "blocker" / "out").string(), "fast", "general", true);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
  // A file in the output folder's own place: the folder creation reports it as existing.
  const auto taken =
      batch(paths_, (root_ / "in").string(), (root_ / "blocker").string(), "fast", "general", true);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "File exists (os error 17)");
  // Missing parents are created, and an existing folder is fine.
  const fs::path deep = root_ / "a" / "b" / "c";
  ASSERT_TRUE(batch(paths_, (root_ / "in").string(), deep.string(), "fast", "general", true).ok());
  ASSERT_TRUE(batch(paths_, (root_ / "in").string(), deep.string(), "fast", "general", true).ok());
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(BatchTest, EmptyFolderAndPerFileInferenceFailures) {
  const fs::path out = root_ / "out";
  const auto empty = batch(paths_, (root_ / "in").string(), out.string(), "fast", "general", false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->processed, 0u);
  EXPECT_TRUE(empty->failed.empty());
  EXPECT_TRUE(fs::is_directory(out));

  // A model whose output breaks the tensor contract fails every file at inference; the run
  // still goes through them all and the existing result of an earlier run stays.
  put("one.png", picture(16, 16));
  put("two.png", picture(16, 16));
  fs::copy_file(kModels / "broken_3d_320.onnx", root_ / "res" / "resources" / "models" / "u2netp.onnx",
                fs::copy_options::overwrite_existing);
  std::ofstream(out / "one-no-background.png") << "earlier";
  const auto broken = batch(paths_, (root_ / "in").string(), out.string(), "fast", "general", true);
  ASSERT_TRUE(broken.ok()) << broken.error();
  EXPECT_EQ(broken->processed, 0u);
  std::vector<std::string> failed = broken->failed;
  std::sort(failed.begin(), failed.end());
  ASSERT_EQ(failed.size(), 2u);
  const std::string prefix_one = in("one.png") + ": ";
  const std::string prefix_two = in("two.png") + ": ";
  ASSERT_EQ(failed[0].rfind(prefix_one, 0), 0u) << failed[0];
  ASSERT_EQ(failed[1].rfind(prefix_two, 0), 0u) << failed[1];
  // Both carry the same inference text.
  EXPECT_GT(failed[0].size(), prefix_one.size());
  EXPECT_EQ(failed[0].substr(prefix_one.size()), failed[1].substr(prefix_two.size()));
  EXPECT_EQ(fs::file_size(out / "one-no-background.png"), 7u);
}

TEST_F(BatchTest, ExportTrimsAndUpscalesAsTheModeAsks) {
  // The face parser stands in for the "portrait" model, which is a download.
  fs::copy_file(kModels / "face_parser_512.onnx", root_ / "data" / "models" / "face-parser-resnet18.onnx");
  const auto png_of = [](const RgbPixels& rgb) { return encode_png_300_dpi(testing::rgba_of(rgb, 255)).value(); };
  // A red square on a light cyan page: logo mode takes the plain-page path and, like the general
  // levels, keeps the square alone, so a trim would cut the picture to it.
  RgbPixels page = testing::solid_rgb(40, 30, 120, 255, 255);
  testing::fill_rgb(page, 10, 7, 30, 23, 230, 30, 30);
  const std::vector<uint8_t> graphic = png_of(page), face = png_of(testing::portrait());
  // Face cutout trims and upscales, logo upscales only, general and any other mode do neither.
  const struct {
    const char* mode;
    const std::vector<uint8_t>* input;
    const char* model;
    uint32_t input_size;
    bool trim, upscale;
  } cases[] = {
      {"general", &graphic, "seg_red_320.onnx", 320, false, false},
      {"logo", &graphic, "seg_red_320.onnx", 320, false, true},
      {"portrait", &face, "face_parser_512.onnx", 512, true, true},
      {"Logo", &graphic, "seg_red_320.onnx", 320, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(root_ / "in");
    fs::create_directories(root_ / "in");
    put("x.png", *c.input);
    const fs::path out = root_ / "out" / c.mode;
    const auto result = batch(paths_, (root_ / "in").string(), out.string(), "fast", c.mode, false);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(result->processed, 1u) << (result->failed.empty() ? "" : result->failed[0]);

    // What the single-image path makes of the file, exported with the mode's flags.
    auto processor = Processor::load(kModels / c.model, c.input_size, false);
    ASSERT_TRUE(processor.ok()) << processor.error();
    auto single = process_loaded(*processor, decode_image_limited(*c.input).value(), false, c.mode);
    ASSERT_TRUE(single.ok()) << single.error();
    const auto want = decode_image_limited(prepare_export_png(*single, c.trim, c.upscale).value()).value();
    std::ifstream f(out / "x-no-background.png", std::ios::binary);
    const auto got = decode_image_limited(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->width, want.width);
    EXPECT_EQ(got->height, want.height);
    EXPECT_TRUE(got->data == want.data);
    // The sizes tell the flags apart: the graphic keeps 40 x 30 or grows to 160 x 120; the
    // face is cut to its head, then grown.
    if (c.input == &graphic) {
      EXPECT_EQ(got->width, c.upscale ? 160u : 40u);
      EXPECT_EQ(got->height, c.upscale ? 120u : 30u);
    } else {
      EXPECT_GT(got->width, 160u);
      EXPECT_LT(got->width, 640u);
      EXPECT_LT(got->height, 800u);
    }
  }
}

// Inputs of one stem in one run each keep a result: the first under the plain name, the others
// numbered in listing order, and the count is the number of files there are. A result of an
// earlier run is still replaced, and running again gives the same names.
TEST_F(BatchTest, InputsOfOneStemNeverReplaceEachOthersResults) {
  const std::vector<std::string> inputs = {"photo.jpg", "photo.png", "photo.webp", "photo-no-background.png"};
  std::map<std::string, std::vector<uint8_t>> input_bytes;
  for (size_t i = 0; i < inputs.size(); ++i) {
    input_bytes[inputs[i]] = picture(20 + 4 * static_cast<uint32_t>(i), 16);
    put(inputs[i], input_bytes[inputs[i]]);
  }
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  std::ofstream(out / "photo-no-background.png") << "earlier run";

  // The order in which the folder lists its entries decides which input is first.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(root_ / "in")) listed.push_back(e.path().filename().string());

  std::set<std::string> first_names;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto result = batch(paths_, (root_ / "in").string(), out.string(), "fast", "general", false);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result->failed.empty()) << result->failed.front();
    EXPECT_EQ(result->processed, 4u);
    const std::set<std::string> names = outputs(out);
    EXPECT_EQ(names, (std::set<std::string>{"photo-no-background.png", "photo-no-background (2).png",
                                            "photo-no-background (3).png",
                                            "photo-no-background-no-background.png"}));
    if (run == 0) first_names = names;
    EXPECT_EQ(names, first_names);

    // Each result is the one of its input: width and height follow the input's.
    unsigned next = 1;
    for (const std::string& name : listed) {
      if (name == "photo-no-background.png") continue;
      const std::string written =
          next == 1 ? "photo-no-background.png" : "photo-no-background (" + std::to_string(next) + ").png";
      ++next;
      std::ifstream f(out / written, std::ios::binary);
      const auto image = decode_image_limited(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
      ASSERT_TRUE(image.ok()) << written;
      const auto source = decode_image_limited(input_bytes[name]);
      EXPECT_EQ(image->width, source->width) << written << " from " << name;
    }
  }
}

// A full disk (here the process's file-size limit) fails the file with the system's text; the
// result of an earlier run stays as it was and no partial or temporary file is left.
TEST_F(BatchTest, AWriteThatFailsKeepsTheEarlierResultAndLeavesNothingBehind) {
  put("big.png", picture(200, 150));
  put("new.png", picture(200, 150));
  const fs::path out = output_with_earlier_result("big-no-background.png");

  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 64;  // smaller than any PNG result, larger than the earlier file
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = batch(paths_, (root_ / "in").string(), out.string(), "fast", "general", false);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, SIG_DFL);

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->processed, 0u);
  std::vector<std::string> failed = result->failed;
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{in("big.png") + ": File too large (os error 27)",
                                              in("new.png") + ": File too large (os error 27)"}));
  EXPECT_EQ(outputs(out), std::set<std::string>{"big-no-background.png"});
  EXPECT_EQ(text_of(out / "big-no-background.png"), "earlier run");
}

// A write-protected result of an earlier run stays as it is: its input fails with the permission
// text (also when the tests run as root, who could write it) and the run goes on.
TEST_F(BatchTest, AWriteProtectedEarlierResultStays) {
  put("kept.png", picture(20, 16));
  put("new.png", picture(20, 16));
  const fs::path out = output_with_earlier_result("kept-no-background.png");
  constexpr fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(out / "kept-no-background.png", kReadOnly);

  const auto result = batch(paths_, (root_ / "in").string(), out.string(), "fast", "general", false);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->processed, 1u);
  EXPECT_EQ(result->failed, std::vector<std::string>{in("kept.png") + ": Permission denied (os error 13)"});
  EXPECT_EQ(outputs(out), (std::set<std::string>{"kept-no-background.png", "new-no-background.png"}));
  EXPECT_EQ(text_of(out / "kept-no-background.png"), "earlier run");
  EXPECT_EQ(fs::status(out / "kept-no-background.png").permissions(), kReadOnly);
}

TEST(BatchNames, OutputNameFromTheEntryName) {
  const struct {
    const char* entry;
    std::optional<std::string> want;
  } cases[] = {
      {"Photo.JPG", "Photo-no-background.png"},
      {"a.JpEg", "a-no-background.png"},
      {"b.WEBP", "b-no-background.png"},
      {"archive.final.png", "archive.final-no-background.png"},
      {".hidden.png", ".hidden-no-background.png"},
      {"\xFF.webp", "image-no-background.png"},
      {"caf\xC3\xA9.png", "caf\xC3\xA9-no-background.png"},
      {"c.gif", std::nullopt},
      {"README", std::nullopt},
      {".DS_Store", std::nullopt},
      {".png", std::nullopt},
      {"e.png.bak", std::nullopt},
      {"f.", std::nullopt},
      {"g.p\xFFg", std::nullopt},
      {"h.\xC4\xB0NG", std::nullopt},  // only A to Z are lower-cased
  };
  for (const auto& c : cases) EXPECT_EQ(batch_output_name(c.entry), c.want) << c.entry;

  EXPECT_EQ(numbered_output_name("photo-no-background.png", 2), "photo-no-background (2).png");
  EXPECT_EQ(numbered_output_name("a.b-no-background.png", 11), "a.b-no-background (11).png");
}

TEST(BatchJson, CompactWithKeysInOrder) {
  BatchResult r;
  r.processed = 3;
  r.failed = {"/in/a \"b\".png: Cannot read image: bad", "tab\there\\"};
  r.output_directory = "/Users/ana/Fotos \xC3\xA9t\xC3\xA9";
  EXPECT_EQ(batch_result_json(r),
            "{\"processed\":3,\"failed\":[\"/in/a \\\"b\\\".png: Cannot read image: bad\","
            "\"tab\\there\\\\\"],\"outputDirectory\":\"/Users/ana/Fotos \xC3\xA9t\xC3\xA9\"}");
  EXPECT_EQ(batch_result_json(BatchResult{0, {}, "/out"}),
            "{\"processed\":0,\"failed\":[],\"outputDirectory\":\"/out\"}");
}

}  // namespace
}  // namespace morla
