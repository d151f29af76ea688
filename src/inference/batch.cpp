// Folder batch; see batch.h.
#include "inference/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "inference/imaging/decode.h"
#include "inference/job_memory.h"
#include "inference/pipeline.h"
#include "inference/imaging/png_export.h"
#include "inference/output_file.h"
#include "inference/process.h"
#include "inference/runtime/processor.h"
#include "models/catalogue.h"
#include "models/display.h"

namespace morla {
namespace fs = std::filesystem;
namespace {

bool is_supported_extension(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "png" || lower == "jpg" || lower == "jpeg" || lower == "webp";
}

// Closes the descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::vector<uint8_t>> read_whole_file(const fs::path& path) {
  // Non-blocking, so that a named pipe among the files reads as empty (and then fails to
  // decode) instead of waiting for a writer forever; regular files are unaffected.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return os_error(errno);
  std::vector<uint8_t> bytes;
  struct stat info {};
  if (::fstat(file.fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<size_t>(info.st_size));
  }
  uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(file.fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a pipe with a writer but nothing written yet
      return os_error(errno);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

// Creates the folder and every missing parent with mode 0777 (before the umask). An existing
// folder is fine. A failure reports the error of the folder creation itself, so that an existing
// file in the folder's place reads "File exists", as the system says it.
std::error_code create_folder_all(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = path.parent_path();
    if (parent != path) {
      if (const std::error_code up = create_folder_all(parent)) return up;
    }
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  if (fs::is_directory(path, ec)) return {};
  return std::error_code(err, std::generic_category());
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// The run's one model session. It is released while the run waits for the memory of its next
// file, so that a waiting run holds nothing, and loaded again once the file is admitted.
class RunSession {
 public:
  RunSession(const ModelDefinition& model, fs::path file) : model_(model), file_(std::move(file)) {}

  Status load() {
    if (processor_) return ok_status();
    Result<Processor> loaded = Processor::load(file_, model_.input_size, model_.apply_sigmoid);
    if (!loaded) return std::move(loaded).take_error();
    processor_.emplace(std::move(*loaded));
    return ok_status();
  }
  void release() { processor_.reset(); }
  Processor& processor() { return *processor_; }
  const ModelDefinition& model() const { return model_; }

 private:
  const ModelDefinition& model_;
  fs::path file_;
  std::optional<Processor> processor_;
};

// Reads, admits, decodes, processes, exports and writes one entry.
Status run_one(RunSession& session, const AdmitJob& admit, const fs::path& input, const fs::path& output,
               bool refine_edges, std::string_view removal_mode) {
  Result<std::vector<uint8_t>> bytes = read_whole_file(input);
  if (!bytes) return std::move(bytes).take_error();
  if (admit) {
    Result<ImageSize> size = read_image_size(*bytes);
    if (!size) return std::move(size).take_error();
    const Status admitted =
        admit(job_memory(session.model(), removal_mode, *size), [&session] { session.release(); });
    if (!admitted) return admitted;
  }
  if (Status loaded = session.load(); !loaded) return loaded;
  Result<DecodedImage> image = decode_image_limited(*bytes);
  if (!image) return std::move(image).take_error();
  *bytes = {};
  Result<std::vector<uint8_t>> png =
      process_loaded(session.processor(), std::move(*image), refine_edges, removal_mode);
  if (!png) return std::move(png).take_error();
  const bool portrait = removal_mode == "portrait";
  Result<std::vector<uint8_t>> exported =
      prepare_export_png(*png, portrait, portrait || removal_mode == "logo");
  if (!exported) return std::move(exported).take_error();
  return replace_file(output.native(), *exported);
}

// The text for a file whose handling ended by an exception (a refused allocation, a failed
// bounds check): the file fails, the run goes on.
std::string internal_error_text(const std::exception* e) {
  if (dynamic_cast<const std::bad_alloc*>(e) != nullptr) return "Not enough memory to process the image";
  std::string text = "Processing failed with an internal error";
  if (e != nullptr && *e->what() != '\0') text += std::string(": ") + e->what();
  return text;
}

Status run_one_contained(RunSession& session, const AdmitJob& admit, const fs::path& input,
                         const fs::path& output, bool refine_edges, std::string_view removal_mode) {
  try {
    return run_one(session, admit, input, output, refine_edges, removal_mode);
  } catch (const std::exception& e) {
    return fail(internal_error_text(&e));
  } catch (...) {
    return fail(internal_error_text(nullptr));
  }
}

}  // namespace

std::string numbered_output_name(std::string_view output_name, unsigned number) {
  constexpr std::string_view kTail = ".png";
  std::string_view head = output_name;
  if (head.ends_with(kTail)) head.remove_suffix(kTail.size());
  return std::string(head) + " (" + std::to_string(number) + ")" + std::string(kTail);
}

std::optional<std::string> batch_output_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A name that starts with its only "." (".DS_Store") has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext) || !is_supported_extension(ext)) return std::nullopt;
  std::string_view stem = name.substr(0, dot);
  if (!is_valid_utf8(stem)) stem = "image";
  return std::string(stem) + "-no-background.png";
}

Result<BatchResult> batch(const AppPaths& paths, std::string_view input_directory,
                          std::string_view output_directory, std::string_view quality,
                          std::string_view removal_mode, bool refine_edges, const AdmitJob& admit) {
  const std::string_view model_id = removal_mode == "portrait" ? "portrait" : quality;
  Result<const ModelDefinition*> model = definition(model_id);
  if (!model) return std::move(model).take_error();
  Result<fs::path> model_file = model_path(paths, **model);
  if (!model_file) return std::move(model_file).take_error();
  if (!is_installed_file(*model_file)) {
    return fail(std::string((*model)->display_name) + " model is not installed");
  }
  // The session is admitted on its own first; each file then asks for its whole job.
  if (admit) {
    if (Status admitted = admit(job_memory(**model, removal_mode, {}), {}); !admitted) {
      return std::move(admitted).take_error();
    }
  }
  RunSession session(**model, *model_file);
  if (Status loaded = session.load(); !loaded) return std::move(loaded).take_error();

  const fs::path input_dir{std::string(input_directory)};
  const fs::path output_dir{std::string(output_directory)};
  std::error_code ec;
  if (const std::error_code made = create_folder_all(output_dir)) return fail(display(made));
  fs::directory_iterator listing(input_dir, ec);
  if (ec) return fail(display(ec));

  BatchResult result;
  result.output_directory = std::string(output_directory);
  // The names written in this run: a second input with the same stem (photo.jpg beside
  // photo.png) gets the next free numbered name instead of replacing the first one's result.
  std::set<std::string> written;
  for (const fs::directory_iterator end; listing != end;) {
    const std::string name = listing->path().filename().native();
    if (const std::optional<std::string> first_name = batch_output_name(name)) {
      std::string out_name = *first_name;
      for (unsigned n = 2; written.count(out_name) != 0; ++n) out_name = numbered_output_name(*first_name, n);
      const fs::path input = input_dir / name;
      const Status done =
          run_one_contained(session, admit, input, output_dir / out_name, refine_edges, removal_mode);
      if (done) {
        ++result.processed;
        written.insert(std::move(out_name));
      } else {
        result.failed.push_back(path_text(input) + ": " + done.error());
      }
    }
    listing.increment(ec);
    if (ec) {
      // The listing cannot go on past a failed read; its text is recorded alone.
      result.failed.push_back(display(ec));
      break;
    }
  }
  return result;
}

std::string batch_result_json(const BatchResult& result) {
  std::string out = "{\"processed\":" + std::to_string(result.processed) + ",\"failed\":[";
  for (size_t i = 0; i < result.failed.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, result.failed[i]);
  }
  out += "],\"outputDirectory\":";
  append_json_string(out, result.output_directory);
  out.push_back('}');
  return out;
}

}  // namespace morla
