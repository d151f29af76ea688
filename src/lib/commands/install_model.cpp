#include "lib/commands/arguments.h"
#include "lib/commands/commands.h"
#include "lib/commands/tasks.h"
#include "models/catalogue.h"

namespace morla {

void install_model_command(CommandRequest request, InstallWork work) {
  start_task([request = std::move(request), work = std::move(work)](uint64_t task) {
    const CommandArguments args("install_model", request.args_json);
    auto quality = args.text("quality");
    if (!quality) return request.reply(std::move(quality).take_error());

    const std::function<Result<ModelInfo>()> job = [&] { return work(request.paths, *quality); };
    auto outcome = run_blocking_job(task, job);
    if (!outcome) return request.reply(std::move(outcome).take_error());
    if (!*outcome) return request.reply(std::move(*outcome).take_error());
    request.reply(model_info_json(outcome->value()));
  });
}

}  // namespace morla
