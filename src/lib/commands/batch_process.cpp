#include <memory>

#include "lib/commands/admission.h"
#include "lib/commands/arguments.h"
#include "lib/commands/commands.h"
#include "lib/commands/tasks.h"
#include "lib/commands/vetted_path.h"

namespace morla {

void batch_process_command(CommandRequest request, BatchWork work, AdmissionGate& gate) {
  // The request's place among the engine's requests is taken as it arrives.
  auto ticket = std::make_shared<AdmissionGate::Ticket>(gate.arrive());
  start_command_task(std::move(request), "",
                     [work = std::move(work), ticket](CommandRequest& request) mutable -> Result<std::string> {
                       const CommandArguments args("batch_process", request.args_json);
                       auto input = args.text("inputDirectory");
                       if (!input) return std::move(input).take_error();
                       auto output = args.text("outputDirectory");
                       if (!output) return std::move(output).take_error();
                       auto quality = args.text("quality");
                       if (!quality) return std::move(quality).take_error();
                       auto mode = args.text("removalMode");
                       if (!mode) return std::move(mode).take_error();
                       auto refine = args.flag("refineEdges");
                       if (!refine) return std::move(refine).take_error();

                       if (Status checked = check_batch_folders(*input, *output); !checked) {
                         return std::move(checked).take_error();
                       }
                       // The folders go on exactly as sent (not normalised); the engine checks
                       // the model id and the mode. The run holds the estimate of the file it is
                       // working on.
                       auto result =
                           work(request.paths, *input, *output, *quality, *mode, *refine, admit_through(*ticket));
                       ticket.reset();
                       if (!result) return std::move(result).take_error();
                       return batch_result_json(*result);
                     });
}

}  // namespace morla
