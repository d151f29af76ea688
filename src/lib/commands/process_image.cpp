#include "lib/commands/arguments.h"
#include "lib/commands/byte_list.h"
#include "lib/commands/commands.h"
#include "lib/commands/tasks.h"

namespace morla {

void process_image_command(CommandRequest request, ProcessWork work) {
  start_task([request = std::move(request), work = std::move(work)](uint64_t task) {
    std::vector<uint8_t> bytes;
    std::string quality;
    std::string removal_mode;
    bool refine_edges = false;
    {
      const CommandArguments args("process_image", request.args_json);
      auto b = args.bytes("bytes");
      if (!b) return request.reply(std::move(b).take_error());
      auto q = args.text("quality");
      if (!q) return request.reply(std::move(q).take_error());
      auto m = args.text("removalMode");
      if (!m) return request.reply(std::move(m).take_error());
      auto r = args.flag("refineEdges");
      if (!r) return request.reply(std::move(r).take_error());
      bytes = std::move(b).value();
      quality = std::move(q).value();
      removal_mode = std::move(m).value();
      refine_edges = *r;
    }

    const std::function<Result<std::vector<uint8_t>>()> job = [&] {
      return work(request.paths, bytes, quality, removal_mode, refine_edges);
    };
    auto outcome = run_blocking_job(task, job);
    if (!outcome) return request.reply(fail("Processing task failed: " + outcome.error()));
    if (!*outcome) return request.reply(std::move(*outcome).take_error());
    // The input is no longer needed; free it before the reply text is built.
    std::vector<uint8_t>().swap(bytes);
    request.reply(write_byte_list(outcome->value()));
  });
}

}  // namespace morla
