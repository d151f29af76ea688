/*
 * Answers a model installation request from a task: the arguments are decoded inside the task, the
 * supplied work does the installing, and its result is turned into JSON. An error at either step
 * becomes the task's result.
 */
#include "lib/commands/arguments.h"
#include "lib/commands/commands.h"
#include "lib/commands/tasks.h"
#include "models/catalogue.h"

namespace morla {

void install_model_command(CommandRequest request, InstallWork work) {
  start_command_task(std::move(request), "",
                     [work = std::move(work)](CommandRequest& request) -> Result<std::string> {
                       const CommandArguments args("install_model", request.args_json);
                       auto quality = args.text("quality");
                       if (!quality) return std::move(quality).take_error();

                       // The id goes on exactly as sent; `install` looks it up.
                       auto info = work(request.paths, *quality);
                       // A failed installation passes its error on unchanged.
                       if (!info) return std::move(info).take_error();
                       return model_info_json(*info);
                     });
}

}  // namespace morla
