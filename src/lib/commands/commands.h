// The six commands of the page. Each takes the request's argument object and the application's
// paths and sends exactly one reply. The immediate ones run to completion on the calling (main)
// thread; the task ones return at once and answer from a worker thread (see tasks.h).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "inference/batch.h"
#include "lib/commands/admission.h"
#include "lib/command.h"
#include "models/catalogue.h"

namespace morla {

// Immediate commands.
void get_models_command(const CommandRequest& request);
void save_output_command(const CommandRequest& request);
void engine_status_command(const CommandRequest& request);

// Task commands; they take the request over. Each is given the work it hands to its worker
// thread: the dispatcher passes the engine's `process` and `batch` and the catalogue's `install`.
// The engine's work takes the request's admission (see admission.h), which it asks before each
// job.
using ProcessWork = std::function<Result<std::vector<uint8_t>>(
    const AppPaths& paths, std::span<const uint8_t> bytes, std::string_view quality,
    std::string_view removal_mode, bool refine_edges, const AdmitJob& admit)>;
using InstallWork = std::function<Result<ModelInfo>(const AppPaths& paths, std::string_view quality)>;
using BatchWork = std::function<Result<BatchResult>(
    const AppPaths& paths, std::string_view input_directory, std::string_view output_directory,
    std::string_view quality, std::string_view removal_mode, bool refine_edges, const AdmitJob& admit)>;

// `process_image` and `batch_process` take their place at `gate` as they arrive and hand their
// work the admission through it (see admission.h); a request whose arguments fail answers at
// once.
void process_image_command(CommandRequest request, ProcessWork work, AdmissionGate& gate = engine_admission());
void install_model_command(CommandRequest request, InstallWork work);
void batch_process_command(CommandRequest request, BatchWork work, AdmissionGate& gate = engine_admission());

// The fixed reply of `engine_status` for this build.
std::string_view engine_status_json();

}  // namespace morla
