// Placeholders for the two engine-backed task commands until the engine's entry points exist.
#include "lib/commands/commands.h"

namespace morla {

void process_image_command(CommandRequest request) { request.reply(fail("Processing is not available yet")); }
void batch_process_command(CommandRequest request) { request.reply(fail("Processing is not available yet")); }

}  // namespace morla
