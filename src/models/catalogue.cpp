/*
 * Holds the fixed table of models and answers from it: lookup by id, the place of each model's
 * file, and the list with its installed flags as JSON. A listing goes through the table in order,
 * derives each path from AppPaths, checks the disk and builds a ModelInfo, which the JSON
 * functions then write out. The table is constant, so the installed state is read afresh on each
 * listing and no call has to come before another.
 */
#include "models/catalogue.h"

#include <array>
#include <system_error>

namespace morla {
namespace fs = std::filesystem;

namespace {

// Download addresses serve the published files named in the comments; the digests are those
// files' digests. The digests of the two included models are never compared: "fast" carries the
// MD5 of the published u2netp.onnx, "logo" an arbitrary value of the right form.
constexpr std::array<ModelDefinition, 5> kCatalogue{{
    {std::nullopt, "fast", "Fast", "U\u00b2-Net Portable", "u2netp.onnx",
     "4.4 MB \u00b7 Included", "8e83ca70e441ab06c318d82300c84806", 320, false, false},
    // BiRefNet-general-bb_swin_v1_tiny-epoch_232.onnx, 224,005,088 bytes.
    {"https://github.com/danielgatis/rembg/releases/download/v0.0.0/"
     "BiRefNet-general-bb_swin_v1_tiny-epoch_232.onnx",
     "balanced", "Balanced", "BiRefNet General Lite", "birefnet-general-lite.onnx", "~200 MB",
     "4fab47adc4ff364be1713e97b7e66334", 1024, true, false},
    // BiRefNet-general-epoch_244.onnx, 972,666,916 bytes.
    {"https://github.com/danielgatis/rembg/releases/download/v0.0.0/"
     "BiRefNet-general-epoch_244.onnx",
     "max", "Max Quality", "BiRefNet General", "birefnet-general.onnx", "~900 MB",
     "7a35a0141cbbc80de11d9c9a28f52697", 1024, true, false},
    // The face parser resnet18.onnx, 53,205,364 bytes. Its publisher gives no MD5, so the file is
    // verified by its SHA-256 digest.
    {"https://github.com/yakhyo/face-parsing/releases/download/weights/resnet18.onnx",
     "portrait", "Face Cutout", "BiSeNet Face Parser", "face-parser-resnet18.onnx", "~51 MB",
     "0d9bd318e46987c3bdbfacae9e2c0f461cae1c6ac6ea6d43bbe541a91727e33f", 512, false, false,
     DigestAlgorithm::sha256},
    {std::nullopt, "logo", "Logo", "U\u00b2-Net Logo", "logo.onnx", "~5 MB \u00b7 Included",
     "00000000000000000000000000000000", 512, true, true},
}};

// Writes `text` as a JSON string: quote, backslash and control characters escaped, every other
// byte (UTF-8 included) copied as it is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC2 is negative and would pass the "below 0x20"
    // test, so the comparison and the shifts use the unsigned value.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// The keys are literals that need no escaping; each text value goes through append_json_string,
// while the number and the boolean are written bare.
void append_model_info(std::string& out, const ModelInfo& info) {
  out += "{\"id\":";
  append_json_string(out, info.id);
  out += ",\"displayName\":";
  append_json_string(out, info.display_name);
  out += ",\"modelName\":";
  append_json_string(out, info.model_name);
  out += ",\"inputSize\":";
  out += std::to_string(info.input_size);
  out += ",\"expectedFile\":";
  append_json_string(out, info.expected_file);
  out += ",\"sizeLabel\":";
  append_json_string(out, info.size_label);
  out += ",\"installed\":";
  out += info.installed ? "true" : "false";
  out.push_back('}');
}

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const ModelDefinition> model_catalogue() { return kCatalogue; }

// The match is exact, case included: "fast" is found, "Fast" is an error. The pointer leads into
// the static table, so callers may keep it and must not free it.
Result<const ModelDefinition*> definition(std::string_view quality) {
  for (const ModelDefinition& model : kCatalogue) {
    if (model.id == quality) return &model;
  }
  return fail("Unknown quality mode: " + std::string(quality));
}

Result<fs::path> model_path(const AppPaths& paths, const ModelDefinition& model) {
  // The download address decides the folder: "balanced" has one and lies in models/ under the
  // local data directory, "fast" has none and lies in resources/models/ under the resource
  // directory. Only the directory that is needed is examined, so a failed data directory does not
  // hinder an included model.
  if (model.download_url) {
    if (!paths.local_data_dir) return fail(paths.local_data_dir.error());
    return *paths.local_data_dir / "models" / model.expected_file;
  }
  if (!paths.resource_dir) return fail(paths.resource_dir.error());
  return *paths.resource_dir / "resources" / "models" / model.expected_file;
}

// Tests presence only, not size or digest; a path that cannot be examined counts as not installed.
bool is_installed_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Does not look at the disk; `installed` is whatever the caller found.
ModelInfo model_info(const ModelDefinition& model, bool installed) {
  return ModelInfo{model.id,           model.display_name, model.model_name, model.input_size,
                   model.expected_file, model.size_label,   installed};
}

Result<std::vector<ModelInfo>> available_models(const AppPaths& paths) {
  std::vector<ModelInfo> list;
  list.reserve(kCatalogue.size());
  for (const ModelDefinition& model : kCatalogue) {
    auto path = model_path(paths, model);
    // A directory that could not be resolved fails the whole list, whereas a missing model file
    // only leaves its entry with installed set to false.
    if (!path) return std::move(path).take_error();
    list.push_back(model_info(model, is_installed_file(*path)));
  }
  return list;
}

std::string model_info_json(const ModelInfo& info) {
  std::string out;
  append_model_info(out, info);
  return out;
}

std::string model_list_json(const std::vector<ModelInfo>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each entry but the first, so an empty list gives [] and none trails.
    if (i > 0) out.push_back(',');
    append_model_info(out, list[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace morla
