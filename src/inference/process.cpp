// Single-image processing; see process.h.
#include "inference/process.h"

#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "inference/imaging/decode.h"
#include "inference/pipeline.h"
#include "inference/runtime/processor.h"
#include "models/catalogue.h"

namespace morla {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;   // no overlong forms
    if (c == 0xED) hi = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_sequence(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const size_t len = utf8_sequence(raw, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

Result<std::vector<uint8_t>> process(const AppPaths& paths, std::span<const uint8_t> bytes,
                                     std::string_view quality, std::string_view removal_mode,
                                     bool refine_edges, const AdmitJob& admit) {
  const std::string_view model_id = removal_mode == "portrait" ? "portrait" : quality;
  Result<const ModelDefinition*> model = definition(model_id);
  if (!model) return std::move(model).take_error();
  Result<std::filesystem::path> path = model_path(paths, **model);
  if (!path) return std::move(path).take_error();
  if (!is_installed_file(*path)) return fail("Bundled model is missing: " + path_text(*path));
  if (admit) {
    Result<ImageSize> size = read_image_size(bytes);
    if (!size) return std::move(size).take_error();
    if (Status admitted = admit(job_memory(**model, removal_mode, *size), {}); !admitted) {
      return std::move(admitted).take_error();
    }
  }
  return process_with_model(bytes, *path, (*model)->input_size, (*model)->apply_sigmoid,
                            refine_edges, removal_mode);
}

Result<std::vector<uint8_t>> process_with_model(std::span<const uint8_t> bytes,
                                                const std::filesystem::path& model_path,
                                                uint32_t input_size, bool apply_sigmoid,
                                                bool refine_edges, std::string_view removal_mode) {
  Result<DecodedImage> image = decode_image_limited(bytes);
  if (!image) return std::move(image).take_error();
  // The session is built on a thread of its own while this one prepares the model's input;
  // where no thread can be started it is built here, when the pipeline first needs it.
  const auto load = [&] { return Processor::load(model_path, input_size, apply_sigmoid); };
  std::future<Result<Processor>> loading;
  try {
    loading = std::async(std::launch::async, load);
  } catch (const std::system_error&) {
  }
  std::optional<Result<Processor>> processor;
  const auto wait_for_model = [&]() -> Result<Processor*> {
    if (!processor) processor.emplace(loading.valid() ? loading.get() : load());
    if (!*processor) return fail(processor->error());
    return &**processor;
  };
  // Once the model has done its last run, the session is released on a thread of its own while
  // the mode's pipeline goes on: its intra-op threads stop waiting for work (they keep cores busy
  // for a while after a run) and its memory is free for the pipeline. The release is waited for
  // before this call returns, as is a load still running when the pipeline fails early.
  struct Releasing {
    std::thread thread;
    ~Releasing() {
      if (thread.joinable()) thread.join();
    }
  } releasing;
  const auto release_model = [&] {
    if (!processor) return;
    try {
      releasing.thread = std::thread([&processor] { processor.reset(); });
    } catch (const std::system_error&) {
      processor.reset();
    }
  };
  return process_while_loading(wait_for_model, std::move(*image), refine_edges, removal_mode,
                               input_size, release_model);
}

}  // namespace morla
