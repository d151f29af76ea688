// Single-image processing: the bytes of an image file in, the bytes of the finished PNG out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "inference/job_memory.h"
#include "models/app_paths.h"

namespace morla {

// Picks the model ("portrait" as the mode, exactly, forces the face parser "portrait"), checks
// that its file is there and hands over to `process_with_model`. The checks come in a fixed
// order, each failing with its own text: the model id ("Unknown quality mode: {}"), the model
// path (the path resolver's text), the file ("Bundled model is missing: {}" with the path, also
// for downloadable models not yet installed), then those of `process_with_model`. With `admit`,
// the image's sides are read from its header before that ("Cannot read image: {}" as decoding
// would say) and the job is admitted with its estimate (job_memory.h): its refusal text is the
// call's, and nothing is decoded or loaded before it is admitted.
Result<std::vector<uint8_t>> process(const AppPaths& paths, std::span<const uint8_t> bytes,
                                     std::string_view quality, std::string_view removal_mode,
                                     bool refine_edges, const AdmitJob& admit = {});

// Decodes the bytes ("Cannot read image: {}"; the model is not loaded for an image that does not
// decode), loads the model (its text on failure), runs `process_loaded` and releases the session.
// The session loads on a thread of its own while the model's input is prepared
// (`process_while_loading`), and is released on another as soon as the model has done its last
// run, before this call returns; results and failure texts are those of the steps in this order.
Result<std::vector<uint8_t>> process_with_model(std::span<const uint8_t> bytes,
                                                const std::filesystem::path& model_path,
                                                uint32_t input_size, bool apply_sigmoid,
                                                bool refine_edges, std::string_view removal_mode);

// The text of a path for messages: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace morla
