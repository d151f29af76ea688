// The model catalogue: the fixed table of the five ONNX models, where each model's file lives,
// the list of models with their installed flags, and that list written as JSON for the page.
//
// Two models come with the application ("resources/models/{file}" inside the resource directory);
// three are downloaded on request into "models" inside the per-user application-local-data
// directory (see install.h). The table is constant; whether a model is installed is read afresh
// from the file system on every call. Everything here may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "models/app_paths.h"

namespace morla {

// How a row's digest is computed. Rows carry MD5 digests, except where the publisher gives no
// MD5 for the file: such a row carries a SHA-256 digest instead and is verified the same way.
enum class DigestAlgorithm { md5, sha256 };

// One catalogue record. All texts are static.
struct ModelDefinition {
  std::optional<std::string_view> download_url;  // absent: included with the application
  std::string_view id;
  std::string_view display_name;
  std::string_view model_name;
  std::string_view expected_file;
  std::string_view size_label;
  std::string_view expected_md5;  // lower-case hex digest text (of `digest_algorithm`)
  std::uint32_t input_size = 0;   // side of the square model input, in pixels
  bool apply_sigmoid = false;     // the raw output is a logit
  bool spare_flag = false;        // read by no operation
  DigestAlgorithm digest_algorithm = DigestAlgorithm::md5;
};

// The catalogue entry as the page sees it. Its texts refer to the record's static texts.
struct ModelInfo {
  std::string_view id;
  std::string_view display_name;
  std::string_view model_name;
  std::uint32_t input_size = 0;
  std::string_view expected_file;
  std::string_view size_label;
  bool installed = false;
};

// The five records, in the order of every list the catalogue produces.
std::span<const ModelDefinition> model_catalogue();

// The record whose id equals `quality` byte for byte, or "Unknown quality mode: {quality}".
Result<const ModelDefinition*> definition(std::string_view quality);

// Where the model's file lives (whether or not it exists); touches no file. Fails only with the
// path resolver's text.
Result<std::filesystem::path> model_path(const AppPaths& paths, const ModelDefinition& model);

// Whether `path` names an existing regular file (symbolic links followed; any failure is false).
bool is_installed_file(const std::filesystem::path& path);

// The entry of a record with the given installed flag.
ModelInfo model_info(const ModelDefinition& model, bool installed);

// Every record in table order with `installed` filled in, or the first path failure's text.
Result<std::vector<ModelInfo>> available_models(const AppPaths& paths);

// Compact JSON, keys in the order "id", "displayName", "modelName", "inputSize", "expectedFile",
// "sizeLabel", "installed"; non-ASCII characters are written directly in UTF-8.
std::string model_info_json(const ModelInfo& info);
// "[" then the objects separated by "," then "]".
std::string model_list_json(const std::vector<ModelInfo>& list);

}  // namespace morla
