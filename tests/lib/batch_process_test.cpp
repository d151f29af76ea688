#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "inference/imaging/png_export.h"
#include "lib/commands/commands.h"

namespace morla {
namespace {

using testing::await_reply;
using testing::deliver_request;
using testing::error_of;
using testing::send;
using testing::TempDir;
namespace fs = std::filesystem;

// Each value is dumped as JSON, so quotes, backslashes and even a NUL byte in a path arrive
// escaped and leave the request well formed.
std::string batch_args(const std::string& input, const std::string& output, const std::string& quality = "fast",
                       const std::string& mode = "general") {
  return R"({"inputDirectory":)" + nlohmann::json(input).dump() + R"(,"outputDirectory":)" +
         nlohmann::json(output).dump() + R"(,"quality":)" + nlohmann::json(quality).dump() +
         R"(,"removalMode":)" + nlohmann::json(mode).dump() + R"(,"refineEdges":false})";
}

// An ASSERT here only leaves this helper, so after a failed encode the calling test goes on
// without the file.
void write_picture(const fs::path& path) {
  RgbaPixels image;
  image.width = 30;
  image.height = 20;
  image.data.assign(30 * 20 * 4, 255);
  // Clears the blue byte from column 12 onwards, giving 12 white columns and 18 yellow ones. For
  // example, i = 48 is pixel 12, column 12, so its blue becomes 0.
  for (size_t i = 0; i < image.data.size(); i += 4) image.data[i + 2] = (i / 4) % 30 < 12 ? 255 : 0;
  auto png = encode_png_300_dpi(image);
  ASSERT_TRUE(png.ok());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                              static_cast<std::streamsize>(png->size()));
}

class BatchProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "app/resources/models");
    // The link needs its parent folder, hence the order. The test model is found under the name
    // u2netp.onnx, and no other model is present, which the "max" case below relies on.
    fs::create_symlink(fs::path(MORLA_TEST_MODELS_DIR) / "seg_red_320.onnx",
                       dir_.path() / "app/resources/models/u2netp.onnx");
    fs::create_directories(dir_.path() / "in");
    fs::create_directories(dir_.path() / "out");
    paths_.resource_dir = dir_.path() / "app";
    paths_.local_data_dir = dir_.path() / "data";
  }
  TempDir dir_;
  AppPaths paths_;
};

// Both path checks run before either existence check; nothing is created.
TEST_F(BatchProcess, FolderChecksRunInOrderBeforeAnyWork) {
  std::ofstream(dir_.path() / "plain.png") << "x";
  const std::string in = dir_.str("/in"), out = dir_.str("/out");
  struct Case {
    std::string input, output, expected;
  };
  // The row with an embedded NUL guards against cutting the path short: read as a C string it
  // would end at the existing "/in" and be accepted. The plain.png row shows that existing is not
  // enough; the input must be a folder.
  const Case cases[] = {
      {"in", out, "A full destination path is required"},
      {dir_.str("/missing"), "out", "A full destination path is required"},
      {in, dir_.str("/out/../out"), "Destination path must not contain '..'"},
      {dir_.str("/missing"), dir_.str("/missing-too"), "The selected input folder does not exist"},
      {dir_.str("/plain.png"), out, "The selected input folder does not exist"},
      {in, dir_.str("/new-out"), "The selected output folder does not exist"},
      {dir_.str("/in") + std::string(1, '\0') + "/x", out, "The selected input folder does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(send("batch_process", batch_args(c.input, c.output), paths_)), c.expected)
        << c.input << " -> " << c.output;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "new-out"));
  EXPECT_FALSE(fs::exists(dir_.path() / "missing-too"));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "out"));
}

// Four inputs cover the outcomes: two pictures succeed, one of them with an upper-case extension,
// broken.jpg is listed as failed without stopping the run, and notes.txt is counted in neither
// group.
TEST_F(BatchProcess, RunsTheFolderAndRepliesWithTheBatchResult) {
  write_picture(dir_.path() / "in/one.png");
  write_picture(dir_.path() / "in/Two.PNG");
  std::ofstream(dir_.path() / "in/broken.jpg") << "not a picture";
  std::ofstream(dir_.path() / "in/notes.txt") << "skipped";

  // The output folder is sent with doubled separators and comes back exactly so.
  const std::string output = dir_.str("//out//");
  const auto reply = send("batch_process", batch_args(dir_.str("/in"), output, "fast", "general"), paths_);
  ASSERT_TRUE(reply.value.ok()) << reply.value.error();
  // The reply has to come after the dispatcher returned, so the batch did not finish inside the
  // caller's own call.
  EXPECT_FALSE(reply.before_return);
  const auto result = nlohmann::json::parse(*reply.value);
  // Compares the raw text because parsing would hide key order and spacing. rfind with position 0
  // matches only at the start, so it acts as a prefix test.
  EXPECT_EQ(reply.value->rfind(R"({"processed":2,"failed":[)", 0), 0u) << *reply.value;
  EXPECT_EQ(result["outputDirectory"], output);
  ASSERT_EQ(result["failed"].size(), 1u);
  EXPECT_EQ(result["failed"][0].get<std::string>().rfind(dir_.str("/in/broken.jpg: "), 0), 0u) << result["failed"];
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "out/one-no-background.png"));
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "out/Two-no-background.png"));

  // Input and output may be one folder.
  const auto same = send("batch_process", batch_args(dir_.str("/out"), dir_.str("/out")), paths_);
  EXPECT_TRUE(same.value.ok()) << error_of(same);
}

// The input folder is empty, so these errors cannot come from a picture; they must reject the
// whole call rather than appear in its "failed" list. Mode names are case-sensitive: "max" is
// known but has no model, while "MAX" is unknown.
TEST_F(BatchProcess, EngineFailuresBeforeTheFirstFileEndTheCall) {
  EXPECT_EQ(error_of(send("batch_process", batch_args(dir_.str("/in"), dir_.str("/out"), "max"), paths_)),
            "Max Quality model is not installed");
  EXPECT_EQ(error_of(send("batch_process", batch_args(dir_.str("/in"), dir_.str("/out"), "MAX"), paths_)),
            "Unknown quality mode: MAX");
}

// An internal error in the run rejects the call with the task failure text alone.
TEST_F(BatchProcess, AnInternalErrorIsReportedWithoutPrefix) {
  auto reply = deliver_request(
      [](CommandRequest r) {
        batch_process_command(std::move(r), [](const AppPaths&, std::string_view, std::string_view, std::string_view,
                                               std::string_view, bool, const AdmitJob&) -> Result<BatchResult> {
          // Throws instead of returning an error Result, so the test covers how an escaping
          // exception is turned into a reply.
          throw std::out_of_range("entry 3 of 2");
        });
      },
      "batch_process", batch_args(dir_.str("/in"), dir_.str("/out")), paths_);
  const auto failed = await_reply(reply, "batch_process");
  ASSERT_FALSE(failed.value.ok());
  // Only the beginning and the quoted exception text are pinned; whatever stands between "task "
  // and " failed" is left open.
  EXPECT_EQ(failed.value.error().rfind("task ", 0), 0u) << failed.value.error();
  EXPECT_NE(failed.value.error().find(" failed with an internal error: \"entry 3 of 2\""), std::string::npos);
}

}  // namespace
}  // namespace morla
