/*
 * Decides whether a path may receive a PNG, and writes the finished file there. The check works on
 * the path's text first and asks the file system about the folder last, returning the first
 * failure. The write is separate and does not repeat the check, so callers run the check
 * beforehand.
 */
#include "lib/commands/destination.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "inference/output_file.h"
#include "lib/commands/vetted_path.h"

namespace morla {
namespace {

// The last component of a path: runs of "/" separate, a trailing "/" and "." components add
// nothing. Empty for "/".
std::string_view file_name(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last != ".") return last;
    // Drops the "." and looks again, so "a/b.png/." yields "b.png".
    path.remove_suffix(last.size());
  }
}

// The path without its last component ("/" for a file directly in the root).
std::string folder_part(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    // A bare name such as "x.png" has no folder part and refers to the current directory.
    if (slash == std::string_view::npos) return ".";
    const std::string_view last = path.substr(slash + 1);
    std::string_view parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    if (last == ".") {
      // A "." component is not the file name, so the search restarts from its parent; an empty
      // parent means the root was reached.
      path = parent.empty() ? std::string_view("/") : parent;
      continue;
    }
    return parent.empty() ? std::string("/") : std::string(parent);
  }
}

bool has_png_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension, so ".png" is refused while
  // "a.b.PNG" passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  static constexpr char kPng[] = "png";
  for (size_t i = 0; i < 3; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPng[i]) return false;
  }
  return true;
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

Result<std::string> check_save_destination(const std::string& path) {
  auto vetted = vetted_path(path);
  if (!vetted) return vetted;
  if (!has_png_extension(file_name(path))) return fail("Output filename must end in .png");
  if (!is_existing_folder(folder_part(path))) return fail("The destination folder does not exist");
  return vetted;
}

Status write_png_file(const std::string& path, const std::vector<uint8_t>& png) {
  // All or nothing: a failed write leaves the earlier file at the path as it was.
  if (Status written = replace_file(path, png); !written) return fail("Could not save PNG: " + written.error());
  struct stat st {};
  // `stat` follows symbolic links, so a link that leads to a regular file passes, while a folder
  // or a missing entry fails.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("PNG write completed but the file was not found");
  }
  return ok_status();
}

}  // namespace morla
