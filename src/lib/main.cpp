// Morla Background Removal: removes the background from images on this computer.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "lib/startup.h"

int main() {
  // Start-up reports its own failures with status 101; an exception that escapes it (memory
  // refused while the application is put together) ends the process the same way, not by abort.
  try {
    morla::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Morla Background Removal: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "error while running Morla Background Removal: internal error\n");
  }
  std::fflush(stderr);
  ::_exit(101);
}
