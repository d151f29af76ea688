#include "lib/commands/arguments.h"
#include "lib/commands/commands.h"
#include "lib/commands/tasks.h"
#include "lib/commands/vetted_path.h"

namespace morla {

void batch_process_command(CommandRequest request, BatchWork work) {
  start_task([request = std::move(request), work = std::move(work)](uint64_t task) {
    const CommandArguments args("batch_process", request.args_json);
    auto input = args.text("inputDirectory");
    if (!input) return request.reply(std::move(input).take_error());
    auto output = args.text("outputDirectory");
    if (!output) return request.reply(std::move(output).take_error());
    auto quality = args.text("quality");
    if (!quality) return request.reply(std::move(quality).take_error());
    auto mode = args.text("removalMode");
    if (!mode) return request.reply(std::move(mode).take_error());
    auto refine = args.flag("refineEdges");
    if (!refine) return request.reply(std::move(refine).take_error());

    if (auto checked = check_batch_folders(*input, *output); !checked) {
      return request.reply(std::move(checked).take_error());
    }

    const std::function<Result<BatchResult>()> job = [&] {
      return work(request.paths, *input, *output, *quality, *mode, *refine);
    };
    auto outcome = run_blocking_job(task, job);
    if (!outcome) return request.reply(std::move(outcome).take_error());
    if (!*outcome) return request.reply(std::move(*outcome).take_error());
    request.reply(batch_result_json(outcome->value()));
  });
}

}  // namespace morla
