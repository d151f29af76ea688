// Writing a result file so that a failure never costs the file it was meant to replace.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace morla {

// Writes `bytes` as the file at `path`, creating it or replacing the file there, all or nothing:
// the bytes go to a new temporary file in the same folder (a hidden name ending in ".tmp"),
// which is flushed to the disk and then renamed over `path`. On any failure the temporary file
// is removed and whatever was at `path` before is left as it was.
//
// - A new file gets the permissions a plain create gives (0666 before the file-creation mask);
//   a replaced file keeps its permission bits (and its owner, where the process may set it).
// - A symbolic link to a regular file stays a link: the file it leads to is replaced.
// - A path that exists and is not a regular file (a folder, a named pipe, a socket, a device, a
//   link that leads to none of these or to nothing) fails at once and is never opened, so a
//   named pipe cannot block the call.
//
// Failure texts: the system's error "{description} (os error {number})" ("Is a directory
// (os error 21)" for a folder), or "the destination is a named pipe, not a regular file" and the
// like for other kinds of file.
Status replace_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace morla
