/*
 * Checks the command dispatcher from outside by sending a command name with JSON argument text and
 * comparing the reply, result or error, with the exact text expected. The reply also records
 * whether it came before the dispatcher returned and which thread gave it, so the tests can tell
 * commands answered on the spot from those run as tasks. Commands that need folders get paths
 * inside a temporary directory, which the test fills with just the files its case depends on.
 * Where the outcome belongs to the image export, the expected value comes from calling the export
 * directly with the same input. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "inference/imaging/png_export.h"
#include "lib/commands/byte_list.h"

namespace morla {
namespace {

using testing::error_of;
using testing::send;
using testing::TempDir;
namespace fs = std::filesystem;

// Encodes a fully transparent 6 by 4 picture with an opaque 2 by 2 block at columns 2 to 3 and
// rows 1 to 2. The empty border gives trimming something to remove. If encoding fails, the test is
// marked as failed and an empty vector comes back, so callers never read a missing result.
std::vector<uint8_t> small_png() {
  RgbaPixels image;
  image.width = 6;
  image.height = 4;
  image.data.assign(6 * 4 * 4, 0);
  for (uint32_t y = 1; y < 3; ++y) {
    for (uint32_t x = 2; x < 4; ++x) {
      // Four bytes per pixel, stored row by row: the first pixel set, x 2 and y 1, starts at (1 *
      // 6 + 2) * 4 = byte 32.
      uint8_t* p = &image.data[(y * 6 + x) * 4];
      p[0] = 200, p[1] = 30, p[2] = 10, p[3] = 255;
    }
  }
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  auto png = encode_png_300_dpi(image);
  EXPECT_TRUE(png.ok()) << png.error();
  return png.ok() ? *png : std::vector<uint8_t>{};
}

std::string json_text(const std::string& s) { return nlohmann::json(s).dump(); }

// Sets the two folder paths without creating either folder, so a test starts with nothing
// installed and must create what it needs.
AppPaths paths_in(const TempDir& dir) {
  AppPaths paths;
  paths.local_data_dir = dir.path() / "data";
  paths.resource_dir = dir.path() / "app";
  return paths;
}

// Near misses in case, spacing, separators and a trailing newline must all be refused, which shows
// that names are neither trimmed nor normalised. The message repeats the name unchanged, even when
// it is empty.
TEST(Dispatch, OnlyTheExactCommandNamesAreKnown) {
  for (const std::string name : {"Get_models", "get_models ", " engine_status", "ENGINE_STATUS", "process-image",
                                 "processImage", "", "plugin:dialog|open", "save_output\n"}) {
    const auto reply = send(name, "{}");
    EXPECT_EQ(error_of(reply), "Command " + name + " not found");
    EXPECT_TRUE(reply.before_return);
  }
}

TEST(Dispatch, EngineStatusIsTheFixedObjectWhateverTheArguments) {
  for (const std::string args : {"{}", R"({"quality":"max","x":[1,2]})", "null"}) {
    const auto reply = send("engine_status", args);
    ASSERT_TRUE(reply.value.ok()) << reply.value.error();
    // Compared as text, so key order and the absence of spaces are part of what is checked.
    EXPECT_EQ(*reply.value, R"({"architecture":"x86_64","backend":"CPU","platform":"linux","ready":true})");
    EXPECT_TRUE(reply.before_return) << "an immediate command answers on the calling thread";
  }
}

TEST(Dispatch, GetModelsListsTheCatalogueWithInstalledFlags) {
  TempDir dir;
  fs::create_directories(dir.path() / "app/resources/models");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command looks for it. Its content is not a real model, so the installed flag cannot depend
  // on loading it.
  std::ofstream(dir.path() / "app/resources/models/u2netp.onnx") << "model";
  const auto reply = send("get_models", R"({"ignored":true})", paths_in(dir));
  ASSERT_TRUE(reply.value.ok()) << reply.value.error();
  EXPECT_TRUE(reply.before_return);
  const auto list = nlohmann::json::parse(*reply.value);
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m["id"]);
  // The order matters as well as the content: the checks below use positions 0 and 4 for "fast"
  // and "logo".
  EXPECT_EQ(ids, (std::vector<std::string>{"fast", "balanced", "max", "portrait", "logo"}));
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_EQ(list[4]["installed"], false);
  // The quote is part of both searches so that a colon or comma within a label is not mistaken for
  // formatting.
  EXPECT_EQ(reply.value->find("\": "), std::string::npos) << "compact JSON";
  EXPECT_EQ(reply.value->find(", \""), std::string::npos) << "compact JSON";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It reads the raw reply because parsing into nlohmann::json sorts the keys and would hide
  // their order.
  EXPECT_EQ(reply.value->rfind(R"([{"id":"fast","displayName":"Fast",)", 0), 0u) << *reply.value;

  // Two different error texts, so the one reported reveals which folder was asked for first.
  AppPaths broken;
  broken.resource_dir = Error{"unknown path"};
  broken.local_data_dir = Error{"no home folder"};
  const auto failed = send("get_models", "{}", broken);
  // The first model of the catalogue is an included one, so the resource folder's failure comes first.
  EXPECT_EQ(error_of(failed), "unknown path");
}

// Only the first failing argument, in decoding order, is reported; task commands report it from
// their worker thread after the dispatcher has returned.
TEST(Dispatch, ArgumentFailuresNameTheFirstFailingKey) {
  // One object member without braces, to be spliced into the save_output cases. The bytes are a
  // valid list but no complete image, which is enough because those cases fail on another
  // argument.
  const std::string png = R"("bytes":[137,80,78,71])";
  struct Case {
    std::string command, args, expected;
  };
  // Cases with several bad arguments pin the decoding order: with bytes [5.0] and quality 7 the
  // error names `bytes`, and with quality null, removalMode 5 and refineEdges 1 it names
  // `quality`. The value 5.0 is refused although it is whole, because it is written as a fraction.
  // Arguments of null count as an object without keys, so the first key is reported missing.
  const Case cases[] = {
      {"process_image", R"({"bytes":[1],"quality":"fast","removalMode":"general"})",
       "invalid args `refineEdges` for command `process_image`: command process_image missing required key "
       "refineEdges"},
      {"process_image", R"({"removalMode":"general","refineEdges":true})",
       "invalid args `bytes` for command `process_image`: command process_image missing required key bytes"},
      {"process_image", R"({"bytes":[1,256],"quality":"fast","removalMode":"general","refineEdges":true})",
       "invalid args `bytes` for command `process_image`: element 1 of the byte list: expected an integer from 0 "
       "to 255, found the number 256"},
      {"process_image", R"({"bytes":[-1],"quality":"fast","removalMode":"general","refineEdges":true})",
       "invalid args `bytes` for command `process_image`: element 0 of the byte list: expected an integer from 0 "
       "to 255, found the number -1"},
      {"process_image", R"({"bytes":[1.5],"quality":"fast","removalMode":"general","refineEdges":true})",
       "invalid args `bytes` for command `process_image`: element 0 of the byte list: expected an integer from 0 "
       "to 255, found the number 1.5"},
      {"process_image", R"({"bytes":[5.0],"quality":7,"removalMode":"general","refineEdges":true})",
       "invalid args `bytes` for command `process_image`: element 0 of the byte list: expected an integer from 0 "
       "to 255, found the number 5.0"},
      {"process_image", R"({"bytes":["1"],"quality":"fast","removalMode":"general","refineEdges":true})",
       "invalid args `bytes` for command `process_image`: element 0 of the byte list: expected an integer from 0 "
       "to 255, found the string \"1\""},
      {"process_image", R"({"bytes":[1],"quality":"fast","removalMode":"general","refineEdges":"true"})",
       "invalid args `refineEdges` for command `process_image`: expected a boolean, found the string \"true\""},
      {"process_image", R"({"bytes":[1],"quality":null,"removalMode":5,"refineEdges":1})",
       "invalid args `quality` for command `process_image`: expected a string, found null"},
      {"process_image", "null",
       "invalid args `bytes` for command `process_image`: command process_image missing required key bytes"},
      {"save_output", "{" + png + R"(,"trimTransparent":true,"upscaleForPrint":false})",
       "invalid args `path` for command `save_output`: command save_output missing required key path"},
      {"save_output", R"({"path":"/tmp/x.png","bytes":"AQ==","trimTransparent":true,"upscaleForPrint":false})",
       "invalid args `bytes` for command `save_output`: expected an array of bytes (integers from 0 to 255), found "
       "the string \"AQ==\""},
      {"save_output", R"({"path":"rel.png",)" + png + R"(,"trimTransparent":"yes"})",
       "invalid args `trimTransparent` for command `save_output`: expected a boolean, found the string \"yes\""},
      {"save_output", R"({"path":"rel.png",)" + png + R"(,"trimTransparent":false})",
       "invalid args `upscaleForPrint` for command `save_output`: command save_output missing required key "
       "upscaleForPrint"},
      {"install_model", "{}",
       "invalid args `quality` for command `install_model`: command install_model missing required key quality"},
      {"install_model", R"({"quality":["fast"]})",
       "invalid args `quality` for command `install_model`: expected a string, found an array"},
      {"batch_process", R"({"outputDirectory":1,"quality":1,"removalMode":1,"refineEdges":1})",
       "invalid args `inputDirectory` for command `batch_process`: command batch_process missing required key "
       "inputDirectory"},
      {"batch_process", R"({"inputDirectory":"in","outputDirectory":"out","quality":"fast","removalMode":"logo"})",
       "invalid args `refineEdges` for command `batch_process`: command batch_process missing required key "
       "refineEdges"},
      {"batch_process",
       R"({"inputDirectory":"in","outputDirectory":"out","quality":"fast","removalMode":false,"refineEdges":1})",
       "invalid args `removalMode` for command `batch_process`: expected a string, found the boolean false"},
  };
  for (const auto& c : cases) {
    // The table mixes immediate and task commands, so the moment of the reply is not checked here.
    const auto reply = send(c.command, c.args);
    EXPECT_EQ(error_of(reply), c.expected) << c.command << " " << c.args;
  }
}

TEST(Dispatch, SaveOutputWritesTheExportedImageAndRepliesWithThePathAsSent) {
  TempDir dir;
  const std::vector<uint8_t> png = small_png();
  const fs::path target = dir.path() / "Result.PNG";
  // The target already exists, so the save has to replace it completely: leftover text would break
  // the byte comparison below. Its upper-case extension must be accepted too.
  std::ofstream(target) << "an older file of the same name";

  // A doubled separator reaches the same file; the reply repeats the path exactly.
  const std::string sent = dir.str("//Result.PNG");
  const auto reply = send("save_output", R"({"path":)" + json_text(sent) + R"(,"bytes":)" + write_byte_list(png) +
                                             R"(,"trimTransparent":true,"upscaleForPrint":true})");
  ASSERT_TRUE(reply.value.ok()) << reply.value.error();
  EXPECT_TRUE(reply.before_return);
  // The result is itself JSON, so the path comes back quoted and escaped.
  EXPECT_EQ(*reply.value, json_text(sent));

  std::ifstream in(target, std::ios::binary);
  // Stream buffer iterators copy raw bytes, whereas istream_iterator would skip those that look
  // like white space. If the file could not be opened, the vector would be empty and the
  // comparison would fail.
  const std::vector<uint8_t> written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Uses the same bytes and the same two flags as the command, so the file must match the export
  // byte for byte.
  auto expected = prepare_export_png(png, true, true);
  ASSERT_TRUE(expected.ok()) << expected.error();
  EXPECT_EQ(written, *expected);
}

TEST(Dispatch, SaveOutputFailuresLeaveNoFile) {
  TempDir dir;
  // These bytes do not decode as an image. A case that still reports a path error therefore shows
  // that the path was checked before the image.
  const std::string not_an_image = write_byte_list({1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    std::string path;
    std::string bytes;
    std::string expected;  // empty: the export's own decoding error
  };
  // Each refused path breaks one rule and keeps the others: "/../out.png" below the temporary
  // folder, for example, is a full path ending in .png and fails just for its "..". The last two
  // paths are acceptable, so the failure has to come from the bytes.
  const Case cases[] = {
      {"out.png", not_an_image, "A full destination path is required"},
      {dir.str("/../out.png"), not_an_image, "Destination path must not contain '..'"},
      {dir.str("/out.jpg"), not_an_image, "Output filename must end in .png"},
      // With a missing folder the bytes are never decoded.
      {dir.str("/missing/out.png"), not_an_image, "The destination folder does not exist"},
      {dir.str("/out.png"), not_an_image, ""},
      {dir.str("/out.png"), "[]", ""},
  };
  for (const auto& c : cases) {
    const auto reply = send("save_output", R"({"path":)" + json_text(c.path) + R"(,"bytes":)" + c.bytes +
                                               R"(,"trimTransparent":false,"upscaleForPrint":false})");
    ASSERT_FALSE(reply.value.ok()) << c.path;
    if (c.expected.empty()) {
      // Asking the export for its own error avoids copying its wording here. The list is
      // dereferenced unchecked because the texts that reach this branch are well-formed byte
      // lists.
      auto direct = prepare_export_png(*parse_byte_list(c.bytes), false, false);
      ASSERT_FALSE(direct.ok());
      EXPECT_EQ(reply.value.error(), direct.error());
    } else {
      EXPECT_EQ(reply.value.error(), c.expected) << c.path;
    }
  }
  // Checked after all the cases, so a partial or temporary file left in the folder by a failed
  // save would also be noticed.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A NUL byte in the name must not cut the path short and write a file called "a".
  const std::string with_nul = dir.str("/a") + std::string(1, '\0') + "b.png";
  // A real image is sent this time, so decoding succeeds and the failure comes from the saving
  // step, as the prefix of the message shows. Error 22 is EINVAL on Linux.
  const auto reply = send("save_output", R"({"path":)" + json_text(with_nul) + R"(,"bytes":)" +
                                             write_byte_list(small_png()) +
                                             R"(,"trimTransparent":false,"upscaleForPrint":false})");
  EXPECT_EQ(error_of(reply), "Could not save PNG: Invalid argument (os error 22)");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Dispatch, InstallModelPassesTheCataloguesAnswerOn) {
  TempDir dir;
  const AppPaths paths = paths_in(dir);
  // Modes are matched by id, and case counts: "Fast" is the display name of the model whose id is
  // "fast".
  EXPECT_EQ(error_of(send("install_model", R"({"quality":"Fast"})", paths)), "Unknown quality mode: Fast");

  fs::create_directories(dir.path() / "app/resources/models");
  std::ofstream(dir.path() / "app/resources/models/u2netp.onnx") << "model";
  const auto installed = send("install_model", R"({"quality":"fast"})", paths);
  ASSERT_TRUE(installed.value.ok()) << installed.value.error();
  // Looking an included model up is so quick that the answer may even come before the
  // dispatcher has returned; what matters is that it comes from the worker thread.
  EXPECT_NE(installed.thread, std::this_thread::get_id()) << "a task command answers from its worker thread";
  EXPECT_EQ(*installed.value,
            "{\"id\":\"fast\",\"displayName\":\"Fast\",\"modelName\":\"U\xc2\xb2-Net Portable\",\"inputSize\":320,"
            "\"expectedFile\":\"u2netp.onnx\",\"sizeLabel\":\"4.4 MB \xc2\xb7 Included\",\"installed\":true}");

  // A downloadable model needs the data folder first; its resolver failure is passed on unchanged.
  AppPaths no_data = paths;
  // The resource folder stays valid in this copy, so the error can come from nowhere but the data
  // folder.
  no_data.local_data_dir = Error{"could not find the home folder"};
  EXPECT_EQ(error_of(send("install_model", R"({"quality":"max"})", no_data)), "could not find the home folder");
}

}  // namespace
}  // namespace morla
