// The destination side of `save_output`: the checks that run before the image is touched, and
// the write of the finished file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace morla {

// The checks that run before the image is touched, in this order: `vetted_path`; the file name's
// extension is "png" in any letter case ("Output filename must end in .png"); the folder part is
// an existing folder ("The destination folder does not exist"). Returns the path unchanged.
Result<std::string> check_save_destination(const std::string& path);

// Writes `png` as the file at `path` with `replace_file` (all or nothing: on failure, or when the
// process ends part-way, the earlier file stays as it was and no partial file remains; a file the
// user may not write, write-protected ones included, is not replaced), then checks that a regular
// file is there. Failures: "Could not save PNG: {}" around the text of `replace_file` (the
// system's "{} (os error {})", such as "Permission denied (os error 13)", or the kind of a
// destination that is not a regular file) and "PNG write completed but the file was not found".
Status write_png_file(const std::string& path, const std::vector<uint8_t>& png);

// "{description} (os error {number})" for an operating-system error number.
std::string os_error_text(int error_number);

}  // namespace morla
