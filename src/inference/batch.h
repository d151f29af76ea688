// Folder batch: every image file of one folder through one model session, each result written
// as a PNG file into another folder. Per-file failures are collected, never fatal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "inference/job_memory.h"
#include "models/app_paths.h"

namespace morla {

struct BatchResult {
  uint64_t processed = 0;            // result files written
  std::vector<std::string> failed;   // one text per failed entry, in listing order
  std::string output_directory;      // the output folder exactly as the caller passed it
};

// Runs the folder. The caller has validated both folder paths. Preparation failures end the call
// with their text: an unknown model id, a path-resolver failure, "{} model is not installed"
// (the model's display name; "portrait" as the mode, exactly, forces the face parser), the
// model runtime's text, then, only after the model has loaded, the file-system text of creating
// the output folder (with missing parents, mode 0777 before the umask) or of opening the input
// folder. Then one pass over the input folder in listing order, subfolders not entered: entries
// whose extension is png, jpg, jpeg or webp in any ASCII letter case are read, decoded, run
// through `process_loaded`, exported (trimmed in mode "portrait", upscaled for print in
// "portrait" and "logo") and written as "{stem}-no-background.png" ("image" when the stem is not
// valid UTF-8), replacing any file of that name. An entry whose name was already written in this
// run (photo.png after photo.jpg) is written under the next free `numbered_output_name`
// ("photo-no-background (2).png"), so that no result of the run replaces another and
// `processed` counts the files there are. Each file is written all or nothing (`replace_file`);
// an earlier result that may not be written (write-protected) stays, and its input fails.
// A failing entry adds "{input path}: {text}"; an exception while handling an entry (memory
// refused) is such a failure too, and the run goes on.
//
// With `admit`, the model's session is admitted on its own before it loads (its refusal ends the
// call), and then each file before it is decoded: its sides are read from its header and its
// whole job is admitted with its estimate (job_memory.h), so that the run holds the estimate of
// the file it is working on. A file refused for its size fails with the refusal text, and the
// run goes on. While the run waits for a file's memory, its session is released; it is loaded
// again once the file is admitted, a load failure then failing that file.
Result<BatchResult> batch(const AppPaths& paths, std::string_view input_directory,
                          std::string_view output_directory, std::string_view quality,
                          std::string_view removal_mode, bool refine_edges, const AdmitJob& admit = {});

// Compact JSON: {"processed":N,"failed":[...],"outputDirectory":"..."}, keys in this order.
std::string batch_result_json(const BatchResult& result);

// The output file name for an input entry name, or nothing when the entry is not a supported
// image by its extension (missing, not UTF-8, or not png / jpg / jpeg / webp in any case).
std::optional<std::string> batch_output_name(std::string_view entry_name);

// An output name with a number: "photo-no-background.png" and 2 give
// "photo-no-background (2).png". No first output name ends like this, so a numbered name never
// takes the name of another input's result.
std::string numbered_output_name(std::string_view output_name, unsigned number);

}  // namespace morla
