#include <memory>

#include "lib/commands/admission.h"
#include "lib/commands/arguments.h"
#include "lib/commands/byte_list.h"
#include "lib/commands/commands.h"
#include "lib/commands/tasks.h"

namespace morla {
namespace {

struct ProcessArguments {
  std::vector<uint8_t> bytes;
  std::string quality;
  std::string removal_mode;
  bool refine_edges = false;
};

Result<ProcessArguments> decode(const std::string& json) {
  const CommandArguments args("process_image", json);
  auto bytes = args.bytes("bytes");
  if (!bytes) return std::move(bytes).take_error();
  auto quality = args.text("quality");
  if (!quality) return std::move(quality).take_error();
  auto mode = args.text("removalMode");
  if (!mode) return std::move(mode).take_error();
  auto refine = args.flag("refineEdges");
  if (!refine) return std::move(refine).take_error();
  return ProcessArguments{std::move(bytes).value(), std::move(quality).value(), std::move(mode).value(), *refine};
}

}  // namespace

void process_image_command(CommandRequest request, ProcessWork work, AdmissionGate& gate) {
  // The request's place among the engine's requests is taken as it arrives.
  auto ticket = std::make_shared<AdmissionGate::Ticket>(gate.arrive());
  start_command_task(std::move(request), "Processing task failed: ",
                     [work = std::move(work), ticket](CommandRequest& request) mutable -> Result<std::string> {
                       auto args = decode(request.args_json);
                       if (!args) return std::move(args).take_error();
                       // The argument text, several times the image's size, is not needed any more.
                       std::string().swap(request.args_json);

                       // The model id and the mode go on exactly as sent; `process` checks them,
                       // then waits for the job's admission.
                       auto png = work(request.paths, args->bytes, args->quality, args->removal_mode,
                                       args->refine_edges, admit_through(*ticket));
                       if (!png) {
                         ticket.reset();
                         return std::move(png).take_error();
                       }
                       std::vector<uint8_t>().swap(args->bytes);
                       auto reply = write_byte_list(*png);
                       ticket.reset();
                       return reply;
                     });
}

}  // namespace morla
