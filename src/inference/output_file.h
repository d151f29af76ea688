// Writing a result file so that a failure never costs the file it was meant to replace, and an
// interrupted write leaves nothing behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace morla {

// Writes `bytes` as the file at `path`, creating it or replacing the file there, all or nothing.
// The bytes go to a file without a name in the same folder (O_TMPFILE), which is flushed to the
// disk and only then given a name: the destination's own when nothing is there, otherwise a
// hidden one that is at once renamed over `path`. A process that ends part-way (killed, out of
// memory, the window closed during a folder run) thus leaves no file behind (short of the instant
// between those two calls, which leaves the complete file under its hidden name), and whatever was
// at `path` before stays whole. Where the file system cannot make files without a name, or where
// such a file cannot be given one (/proc, through which it is named, is not mounted), the bytes go
// to a hidden temporary file (a name ending in ".tmp") instead, which is removed on failure.
//
// - A new file gets the permissions a plain create gives (0666 before the file-creation mask);
//   a replaced file keeps its permission bits (and its owner, where the process may set it).
// - Only a file the caller may write is replaced: when the system denies writing it, or when it
//   has no write permission bit at all (write-protected; this also holds for the superuser, whom
//   the system lets write anything), the call fails with "Permission denied (os error 13)" (or
//   the system's own error, such as a read-only file system) and the file stays as it was.
// - A symbolic link to a regular file stays a link: the file it leads to is replaced, under the
//   same rule of permission.
// - A path that exists and is not a regular file (a folder, a named pipe, a socket, a device, a
//   link that leads to none of these or to nothing) fails at once and is never opened, so a
//   named pipe cannot block the call.
//
// Failure texts: the system's error "{description} (os error {number})" ("Is a directory
// (os error 21)" for a folder), or "the destination is a named pipe, not a regular file" and the
// like for other kinds of file.
Status replace_file(const std::string& path, std::span<const uint8_t> bytes);

// `replace_file` as it works where the file system cannot make files without a name (or /proc is
// not mounted): through a named hidden temporary file. The same checks, permissions and failure
// texts.
Status replace_file_through_named_temporary(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace morla
