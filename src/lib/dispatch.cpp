#include "inference/batch.h"
#include "inference/process.h"
#include "lib/command.h"
#include "lib/commands/commands.h"
#include "models/install.h"

namespace morla {

void command_dispatcher(CommandRequest request) {
  const std::string& name = request.name;
  if (name == "get_models") return get_models_command(request);
  if (name == "save_output") return save_output_command(request);
  if (name == "engine_status") return engine_status_command(request);
  if (name == "process_image") return process_image_command(std::move(request), process);
  if (name == "install_model") {
    return install_model_command(std::move(request),
                                 [](const AppPaths& paths, std::string_view quality) { return install(paths, quality); });
  }
  if (name == "batch_process") return batch_process_command(std::move(request), batch);
  request.reply(fail("Command " + name + " not found"));
}

}  // namespace morla
