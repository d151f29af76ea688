/*
 * Judges paths by their text alone and, for a batch, then asks the file system whether both
 * folders exist.
 */
#include "lib/commands/vetted_path.h"

#include <sys/stat.h>

namespace morla {

Result<std::string> vetted_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail("A full destination path is required");
  // Runs of "/" separate components; "." and empty components do not count.
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Whole components are compared: "/a/../b" yields "", "a" and then "..", which is refused,
    // while "/a..b" passes.
    if (path.substr(start, end - start) == "..") return fail("Destination path must not contain '..'");
    // After the last component this is size + 1, which ends the loop before substr could be given
    // a start beyond the text.
    start = end + 1;
  }
  return std::string(path);
}

bool is_existing_folder(const std::string& path) {
  // A NUL byte would cut the text short and name another folder.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status check_batch_folders(const std::string& input_directory, const std::string& output_directory) {
  // Both texts are vetted before either folder is looked up, so a malformed output path is
  // reported even when the input folder is missing.
  if (auto input = vetted_path(input_directory); !input) return std::move(input).take_error();
  if (auto output = vetted_path(output_directory); !output) return std::move(output).take_error();
  if (!is_existing_folder(input_directory)) return fail("The selected input folder does not exist");
  if (!is_existing_folder(output_directory)) return fail("The selected output folder does not exist");
  return ok_status();
}

}  // namespace morla
