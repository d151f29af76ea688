// `save_output`: stores a result PNG at a destination chosen in the save dialog, after checking
// the path, with the export treatment (trim, upscale for print) applied. Runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace morla {

// Failure texts in the order of the checks: those of `check_save_destination`, then any text of
// `prepare_export_png`, then those of `write_png_file`. The success value is `path` exactly as
// sent, not a normalised form of it.
// The whole command; the success value is `path` exactly as sent.
Result<std::string> save_output(const std::string& path, const std::vector<uint8_t>& bytes, bool trim_transparent,
                                bool upscale_for_print);

}  // namespace morla
