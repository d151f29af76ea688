#include "common/guard.h"
#include "inference/batch.h"
#include "inference/process.h"
#include "lib/command.h"
#include "lib/commands/commands.h"
#include "models/install.h"

namespace morla {
namespace {

// Immediate commands run inside the window's event loop; an internal error in one of them (an
// exception) is answered as that command's failure instead of ending the program.
template <class Command>
void run_immediate(const CommandRequest& request, Command command) {
  guarded("command " + request.name, [&] { command(request); },
          [&](const char* error) { request.reply(fail(command_failure_text(request.name, error))); });
}

}  // namespace

void command_dispatcher(CommandRequest request) {
  const std::string& name = request.name;
  if (name == "get_models") return run_immediate(request, get_models_command);
  if (name == "save_output") return run_immediate(request, save_output_command);
  if (name == "engine_status") return run_immediate(request, engine_status_command);
  if (name == "process_image") return process_image_command(std::move(request), process);
  if (name == "install_model") {
    return install_model_command(std::move(request),
                                 [](const AppPaths& paths, std::string_view quality) { return install(paths, quality); });
  }
  if (name == "batch_process") return batch_process_command(std::move(request), batch);
  request.reply(fail("Command " + name + " not found"));
}

}  // namespace morla
