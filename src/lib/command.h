// One request from the page: a command name (matched exactly), the JSON text of one argument
// object with camel-case keys, the application's paths, and a reply that is sent exactly once,
// either a JSON value (as text) or an error text. The reply may be sent from any thread; the
// bridge carries it back to the window's main loop.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "models/app_paths.h"

namespace morla {

using CommandReply = std::function<void(Result<std::string> json_or_error)>;

struct CommandRequest {
  std::string name;
  std::string args_json;
  AppPaths paths;
  CommandReply reply;
};

// Runs immediate commands on the calling (main) thread and starts task commands on worker
// threads; returns at once in the latter case.
void command_dispatcher(CommandRequest request);

}  // namespace morla
