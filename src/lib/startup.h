// The program's start-up: registers the services and the command handler, builds the
// application context on a thread of its own, builds the shell and runs the window's event loop
// on the main thread. Ends the process: status 0 when the window is closed, 101 (after a report
// on standard error) when any step of the start-up fails.
#pragma once

namespace morla {

[[noreturn]] void run();

}  // namespace morla
