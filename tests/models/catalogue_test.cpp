/*
 * Checks the model catalogue, the file paths and installed flags derived from it, its JSON text,
 * and the rules that find the resource and data folders. FreshSetup builds a temporary tree and
 * points an AppPaths at it; tests then change files on disk, or replace one of the two paths with
 * an Error, and look at what available_models and model_path return. Expected tables and flag
 * lists rely on the catalogue's order: fast, balanced, max, portrait, logo. The resolver tests do
 * without that fixture: they pass plain values, build their own trees, or set an environment
 * variable before resolving the running program's paths.
 */
#include "models/catalogue.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/app_paths.h"
#include "models/test_files.h"

namespace morla {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A resource folder holding both included models and an empty local data folder.
struct FreshSetup {
  TempDir dir;
  AppPaths paths;
  FreshSetup() {
    // The resource folder is the parent of "resources/models", not the models folder itself:
    // model_path adds that part, so "app" leads to "app/resources/models/u2netp.onnx".
    paths.resource_dir = dir.path() / "app";
    paths.local_data_dir = dir.path() / "data";
    write_file(dir.path() / "app/resources/models/u2netp.onnx", "included");
    write_file(dir.path() / "app/resources/models/logo.onnx", "included");
    // Only "data" is made, not "data/models", so a test can tell whether a lookup created the
    // models folder.
    fs::create_directories(dir.path() / "data");
  }
  // Only names the folder; a test that needs it on disk must create it first.
  fs::path models() const { return dir.path() / "data/models"; }
};

// Reduces the listing to one flag per model, in catalogue order, so a test can compare the whole
// state at once. A failed listing is recorded as a test failure and gives an empty vector, which
// also differs from any five-flag expectation.
std::vector<bool> installed_flags(const AppPaths& paths) {
  auto list = available_models(paths);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
  // only in functions returning void.
  EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error());
  std::vector<bool> flags;
  if (list.ok()) {
    for (const ModelInfo& info : *list) flags.push_back(info.installed);
  }
  return flags;
}

TEST(Catalogue, FreshSetupListsEveryModelWithItsExactTexts) {
  FreshSetup setup;
  auto list = available_models(setup.paths);
  ASSERT_TRUE(list.ok()) << list.error();
  // Comparing the whole text fixes the key order, the lack of spaces between tokens and the
  // unescaped UTF-8, none of which a comparison of parsed values would notice.
  EXPECT_EQ(model_list_json(*list),
            "[{\"id\":\"fast\",\"displayName\":\"Fast\",\"modelName\":\"U²-Net Portable\","
            "\"inputSize\":320,\"expectedFile\":\"u2netp.onnx\",\"sizeLabel\":\"4.4 MB · Included\","
            "\"installed\":true},"
            "{\"id\":\"balanced\",\"displayName\":\"Balanced\",\"modelName\":\"BiRefNet General Lite\","
            "\"inputSize\":1024,\"expectedFile\":\"birefnet-general-lite.onnx\",\"sizeLabel\":\"~200 MB\","
            "\"installed\":false},"
            "{\"id\":\"max\",\"displayName\":\"Max Quality\",\"modelName\":\"BiRefNet General\","
            "\"inputSize\":1024,\"expectedFile\":\"birefnet-general.onnx\",\"sizeLabel\":\"~900 MB\","
            "\"installed\":false},"
            "{\"id\":\"portrait\",\"displayName\":\"Face Cutout\",\"modelName\":\"BiSeNet Face Parser\","
            "\"inputSize\":512,\"expectedFile\":\"face-parser-resnet18.onnx\",\"sizeLabel\":\"~51 MB\","
            "\"installed\":false},"
            "{\"id\":\"logo\",\"displayName\":\"Logo\",\"modelName\":\"U²-Net Logo\","
            "\"inputSize\":512,\"expectedFile\":\"logo.onnx\",\"sizeLabel\":\"~5 MB · Included\","
            "\"installed\":true}]");
  // Spells the non-ASCII characters as bytes, C2 B2 for the superscript two and C2 B7 for the
  // middle dot, so this check does not depend on how the source file is encoded. A hex escape
  // swallows every hex digit after it; here "-" and a space end the escapes.
  EXPECT_EQ(model_info_json((*list)[0]),
            "{\"id\":\"fast\",\"displayName\":\"Fast\",\"modelName\":\"U\xC2\xB2-Net Portable\","
            "\"inputSize\":320,\"expectedFile\":\"u2netp.onnx\","
            "\"sizeLabel\":\"4.4 MB \xC2\xB7 Included\",\"installed\":true}");
  EXPECT_EQ(model_list_json({}), "[]");
}

TEST(Catalogue, RecordsCarryTheirSourcesFlagsAndDigests) {
  struct Row {
    const char* id;
    bool downloaded;
    bool apply_sigmoid;
    bool spare_flag;
    DigestAlgorithm digest;
  };
  // Rows are matched to the catalogue by index, so a reordered catalogue fails here even if its
  // records are unchanged.
  const Row rows[] = {
      {"fast", false, false, false, DigestAlgorithm::md5},
      {"balanced", true, true, false, DigestAlgorithm::md5},
      {"max", true, true, false, DigestAlgorithm::md5},
      {"portrait", true, false, false, DigestAlgorithm::sha256},
      {"logo", false, true, true, DigestAlgorithm::md5},
  };
  // Must be fatal: the loop below indexes the catalogue by row number and would read past the end
  // of a shorter one.
  ASSERT_EQ(model_catalogue().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const ModelDefinition& model = model_catalogue()[i];
    SCOPED_TRACE(model.id);
    EXPECT_EQ(model.id, rows[i].id);
    EXPECT_EQ(model.download_url.has_value(), rows[i].downloaded);
    if (model.download_url) {
      EXPECT_TRUE(model.download_url->starts_with("https://"));
    }
    EXPECT_EQ(model.apply_sigmoid, rows[i].apply_sigmoid);
    EXPECT_EQ(model.spare_flag, rows[i].spare_flag);
    EXPECT_EQ(model.digest_algorithm, rows[i].digest);
    // Two hex digits per byte: 16 bytes of MD5 give 32 characters, 32 bytes of SHA-256 give 64.
    // The expected_md5 field holds the digest for either algorithm, so portrait's is 64 long.
    const size_t hex_length = rows[i].digest == DigestAlgorithm::md5 ? 32 : 64;
    EXPECT_EQ(model.expected_md5.size(), hex_length);
    // Lowercase digits only, the same form in which checksum returns its digests.
    EXPECT_EQ(model.expected_md5.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_TRUE(model.expected_file.ends_with(".onnx"));
  }
}

TEST(Catalogue, DefinitionMatchesIdsByteForByte) {
  for (const char* id : {"fast", "balanced", "max", "portrait", "logo"}) {
    auto model = definition(id);
    ASSERT_TRUE(model.ok()) << id;
    EXPECT_EQ((*model)->id, id);
  }
  auto logo = definition("logo");
  ASSERT_TRUE(logo.ok());
  EXPECT_EQ((*logo)->input_size, 512u);
  EXPECT_TRUE((*logo)->apply_sigmoid);

  // The explicit length 4 keeps the NUL inside the string. Without it the constructor would stop
  // at "max", which is a valid id, and the lookup would succeed.
  for (std::string bad : {std::string("Fast"), std::string(" fast"), std::string(""),
                          std::string("fast "), std::string("max\0", 4), std::string("portrait\n")}) {
    auto model = definition(bad);
    ASSERT_FALSE(model.ok()) << bad;
    EXPECT_EQ(model.error(), "Unknown quality mode: " + bad);
  }
}

TEST(Catalogue, ModelPathsAndResolverFailures) {
  FreshSetup setup;
  // The first star unwraps the result and the second follows the pointer it holds, so this form
  // suits only ids known to exist.
  auto max = model_path(setup.paths, **definition("max"));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, setup.dir.path() / "data/models/birefnet-general.onnx");
  auto fast = model_path(setup.paths, **definition("fast"));
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(*fast, setup.dir.path() / "app/resources/models/u2netp.onnx");
  EXPECT_FALSE(fs::exists(setup.models())) << "model_path creates nothing";

  AppPaths no_data = setup.paths;
  // Assigning an Error replaces the path, which stands for a folder that could not be resolved.
  // The copy leaves the setup's other folder usable.
  no_data.local_data_dir = Error{"no data folder here"};
  EXPECT_EQ(model_path(no_data, **definition("portrait")).error(), "no data folder here");
  // A single model needs only its own folder: logo lies in the resources, so a missing data folder
  // does not matter to it. The listing covers both kinds of model and therefore fails if either
  // folder is unresolved.
  EXPECT_TRUE(model_path(no_data, **definition("logo")).ok());
  EXPECT_EQ(available_models(no_data).error(), "no data folder here");

  AppPaths no_resources = setup.paths;
  no_resources.resource_dir = Error{"no resource folder here"};
  EXPECT_EQ(model_path(no_resources, **definition("fast")).error(), "no resource folder here");
  EXPECT_TRUE(model_path(no_resources, **definition("balanced")).ok());
  EXPECT_EQ(available_models(no_resources).error(), "no resource folder here");
}

TEST(Catalogue, OnlyARegularFileAtTheModelPathCountsAsInstalled) {
  FreshSetup setup;
  // A folder named like the model file, and a leftover temporary download beside another.
  fs::create_directories(setup.models() / "birefnet-general.onnx");
  write_file(setup.models() / "birefnet-general-lite.onnx.partial", "half a download");
  // A symbolic link to a real file counts; a dangling one does not.
  write_file(setup.dir.path() / "elsewhere.onnx", "x");
  fs::create_symlink(setup.dir.path() / "elsewhere.onnx", setup.models() / "face-parser-resnet18.onnx");
  // The regular file has to go first, since create_symlink fails when the name is already taken.
  fs::remove(setup.dir.path() / "app/resources/models/logo.onnx");
  fs::create_symlink(setup.dir.path() / "gone.onnx", setup.dir.path() / "app/resources/models/logo.onnx");
  // In order: fast is a regular file, balanced has only its ".partial" file, max is a folder,
  // portrait links to a real file, and logo's link dangles.
  EXPECT_EQ(installed_flags(setup.paths), (std::vector<bool>{true, false, false, true, false}));

  // An empty regular file is enough: presence is the only test.
  fs::remove(setup.models() / "birefnet-general.onnx");
  write_file(setup.models() / "birefnet-general.onnx", "");
  // An included file missing from the resources is no error.
  fs::remove(setup.dir.path() / "app/resources/models/u2netp.onnx");
  // Fast was just removed and max is now an empty file, so those two flags swap; portrait's link
  // still resolves and logo's still dangles.
  EXPECT_EQ(installed_flags(setup.paths), (std::vector<bool>{false, false, true, true, false}));
}

TEST(Catalogue, JsonWriterEscapesTextAndKeepsUtf8) {
  const ModelInfo info{"a\"b", "back\\slash", "tab\tnew\nline\x01", 7, "Ünïcode ²·.onnx", "", false};
  const std::string json = model_info_json(info);
  EXPECT_EQ(json.find_first_of("\n\t\x01"), std::string::npos) << "control characters are escaped";
  // None of the sample texts contains a colon followed by a space, so finding one would mean the
  // writer puts spaces after its keys.
  EXPECT_EQ(json.find(": "), std::string::npos);
  EXPECT_NE(json.find("Ünïcode ²·.onnx"), std::string::npos) << "UTF-8 is written directly";
  // Parsing the text back proves the escapes restore the original strings, without fixing which
  // valid escape the writer picks for a character.
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["id"], "a\"b");
  EXPECT_EQ(parsed["displayName"], "back\\slash");
  EXPECT_EQ(parsed["modelName"], "tab\tnew\nline\x01");
  EXPECT_EQ(parsed["inputSize"], 7);
  EXPECT_EQ(parsed["sizeLabel"], "");
  EXPECT_EQ(parsed["installed"], false);
}

TEST(AppPathsResolver, LocalDataDirectoryFollowsXdgRules) {
  const std::string id = kApplicationIdentifier;
  // The identifier is the last part of the data folder's path, so changing it would make the
  // program look for downloaded models in a different folder.
  EXPECT_EQ(id, "app.morla.backgroundremoval");
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;  // empty: an error
  };
  // An absolute XDG value is enough without a home. Otherwise it falls back to home, which must
  // itself be absolute: "home/u", an empty value and an unset one are all errors.
  const Case cases[] = {
      {"/xdg/data", "/home/u", "/xdg/data/" + id},
      {std::nullopt, "/home/u", "/home/u/.local/share/" + id},
      {"", "/home/u", "/home/u/.local/share/" + id},
      {"relative/data", "/home/u", "/home/u/.local/share/" + id},  // relative values are ignored
      {"/xdg", std::nullopt, "/xdg/" + id},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "", ""},
      {std::nullopt, "home/u", ""},
  };
  for (const Case& c : cases) {
    auto dir = local_data_dir_from(c.xdg, c.home);
    // Prints unset values differently from empty ones, as both occur in the table.
    SCOPED_TRACE(c.xdg.value_or("<unset>") + " | " + c.home.value_or("<unset>"));
    if (c.expected.empty()) {
      ASSERT_FALSE(dir.ok());
      EXPECT_FALSE(dir.error().empty());
    } else {
      ASSERT_TRUE(dir.ok()) << dir.error();
      EXPECT_EQ(*dir, fs::path(c.expected));
    }
  }
}

TEST(AppPathsResolver, ResourceDirectoryIsTheInstalledLayoutOrTheBuildTreesMarker) {
  // Every case runs in a fresh folder that holds the program's folder "root/prefix/bin" and a
  // planted "resources/models" in each folder above it and beside it, which must never be used.
  struct Case {
    const char* name;
    bool installed;               // root/prefix/share/morla-background-removal/resources/models
    std::optional<std::string> marker;  // content of root/prefix/bin/morla-build-resources
    const char* expected;         // resource folder relative to root; "" for an error
    std::vector<std::string> error_mentions;
  };
  // The temporary folder differs for each case, so the table holds a placeholder that fill
  // replaces later.
  const std::string src = "{root}/src";
  const std::vector<Case> cases = {
      {"installed layout", true, std::nullopt, "prefix/share/morla-background-removal", {}},
      {"build tree", false, src + "\n", "src", {}},
      {"build tree, CRLF line end", false, src + "\r\n", "src", {}},
      {"installed layout wins over a marker", true, src, "prefix/share/morla-background-removal", {}},
      {"nothing but planted folders", false, std::nullopt, "",
       {"prefix/share/morla-background-removal/resources/models", "no build-tree marker",
        "prefix/bin/morla-build-resources"}},
      {"marker naming a folder without models", false, "{root}/empty", "",
       {"prefix/bin/morla-build-resources", "empty\", which holds no resources/models"}},
      {"marker naming a relative folder", false, "src", "", {"names \"src\""}},
      {"empty marker", false, "", "", {"names \"\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path& root = dir.path();
    const auto fill = [&](std::string text) {
      // The 6 is the length of "{root}". The search restarts after each replacement and ends once
      // no placeholder is left, which relies on the root path not containing one itself.
      for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root.string());
      return text;
    };
    for (const char* planted : {"", "prefix/", "prefix/bin/", "prefix/share/"}) {
      write_file(root / planted / "resources/models/u2netp.onnx", "planted");
    }
    // Exists in every case, so when the installed layout wins over a marker, the marker it beats
    // names a usable folder.
    fs::create_directories(root / "src/resources/models");
    // The folder exists but has no models, so the error must come from the missing
    // "resources/models" and not from a missing folder.
    fs::create_directories(root / "empty");
    if (c.installed) fs::create_directories(root / "prefix/share/morla-background-removal/resources/models");
    if (c.marker) write_file(root / "prefix/bin/morla-build-resources", fill(*c.marker));

    auto found = find_resource_dir(root / "prefix/bin");
    if (*c.expected != '\0') {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(*found, root / c.expected);
    } else {
      ASSERT_FALSE(found.ok()) << *found;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(found.error().rfind("Could not find the application's resources: ", 0), 0u) << found.error();
      for (const std::string& part : c.error_mentions) {
        EXPECT_NE(found.error().find(part), std::string::npos) << found.error() << "\nlacks " << part;
      }
    }
  }
}

TEST(AppPathsResolver, RunningProgramFindsTheSourceTreeAndTheDataFolder) {
  TempDir xdg;
  // Has to come before resolve_app_paths, which takes the data folder from this variable. The last
  // argument overwrites a value already set, and the change stays for the rest of the process.
  ASSERT_EQ(setenv("XDG_DATA_HOME", xdg.path().c_str(), 1), 0);
  const AppPaths paths = resolve_app_paths();
  ASSERT_TRUE(paths.local_data_dir.ok()) << paths.local_data_dir.error();
  EXPECT_EQ(*paths.local_data_dir, xdg.path() / kApplicationIdentifier);
  const fs::path models = fs::path(MORLA_SOURCE_DIR) / "resources/models";
  // The data folder has been checked by now, so a source tree without the built models skips only
  // the resource checks.
  if (!fs::is_regular_file(models / "u2netp.onnx") || !fs::is_regular_file(models / "logo.onnx")) {
    GTEST_SKIP() << "the included models are built by scripts/setup.sh";
  }
  ASSERT_TRUE(paths.resource_dir.ok()) << paths.resource_dir.error();
  // Both sides are made canonical because the same folder may be spelled differently, for example
  // through a symbolic link.
  EXPECT_EQ(fs::canonical(*paths.resource_dir), fs::canonical(MORLA_SOURCE_DIR));
  // A fresh setup: both included models are there, nothing has been downloaded.
  EXPECT_EQ(installed_flags(paths), (std::vector<bool>{true, false, false, false, true}));
}

}  // namespace
}  // namespace morla
