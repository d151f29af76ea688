#include "lib/command.h"

namespace morla {

void command_dispatcher(CommandRequest request) {
  request.reply(fail("Command " + request.name + " not found"));
}

}  // namespace morla
