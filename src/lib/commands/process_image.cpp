#include "lib/commands/arguments.h"
#include "lib/commands/byte_list.h"
#include "lib/commands/commands.h"
#include "lib/commands/tasks.h"

namespace morla {

void process_image_command(CommandRequest request, ProcessWork work) {
  start_command_task(std::move(request), "Processing task failed: ",
                     [work = std::move(work)](const CommandRequest& request) -> Result<std::string> {
                       const CommandArguments args("process_image", request.args_json);
                       auto bytes = args.bytes("bytes");
                       if (!bytes) return std::move(bytes).take_error();
                       auto quality = args.text("quality");
                       if (!quality) return std::move(quality).take_error();
                       auto mode = args.text("removalMode");
                       if (!mode) return std::move(mode).take_error();
                       auto refine = args.flag("refineEdges");
                       if (!refine) return std::move(refine).take_error();

                       auto png = work(request.paths, *bytes, *quality, *mode, *refine);
                       if (!png) return std::move(png).take_error();
                       // The input is no longer needed; free it before the reply text is built.
                       std::vector<uint8_t>().swap(*bytes);
                       return write_byte_list(*png);
                     });
}

}  // namespace morla
