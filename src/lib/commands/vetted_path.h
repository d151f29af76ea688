// Destination checks shared by `save_output` and `batch_process`.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace morla {

// Returns `path` unchanged when it is absolute (begins with "/") and none of its components is
// ".."; otherwise "A full destination path is required" or "Destination path must not contain
// '..'", in this order. The text is taken as it is: no trimming, no "~" expansion, no link
// resolution, no normalisation. Touches no file.
Result<std::string> vetted_path(std::string_view path);

// True when `path` names an existing folder, symbolic links followed. A regular file, a dangling
// link or a path that cannot be examined is no folder.
bool is_existing_folder(const std::string& path);

// The folder checks of `batch_process`, in this order: `vetted_path` of the input folder, then of
// the output folder; then "The selected input folder does not exist" and "The selected output
// folder does not exist". Nothing is created.
Status check_batch_folders(const std::string& input_directory, const std::string& output_directory);

}  // namespace morla
