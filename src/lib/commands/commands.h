// The six commands of the page. Each takes the request's argument object and the application's
// paths and sends exactly one reply. The immediate ones run to completion on the calling (main)
// thread; the task ones return at once and answer from a worker thread (see tasks.h).
#pragma once

#include <string_view>

#include "lib/command.h"

namespace morla {

// Immediate commands.
void get_models_command(const CommandRequest& request);
void save_output_command(const CommandRequest& request);
void engine_status_command(const CommandRequest& request);

// Task commands; they take the request over.
void process_image_command(CommandRequest request);
void install_model_command(CommandRequest request);
void batch_process_command(CommandRequest request);

// The fixed reply of `engine_status` for this build.
std::string_view engine_status_json();

}  // namespace morla
