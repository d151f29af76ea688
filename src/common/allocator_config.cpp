// The program's memory comes from jemalloc (linked into the program by the build; sanitised builds
// keep the sanitiser's allocator). This is its configuration, read at its first use.
//
// Every image loads a fresh model session, whose runtime allocates some hundreds of megabytes for
// the model and for the first runs, and the engine's planes of a large image are tens of
// megabytes each. Mapped fresh from the kernel, every page of those costs a page fault on its
// first touch: about 300,000 faults and a second or more of system time per image. Here memory
// that the previous image freed is handed out again instead:
// - narenas:1: one arena for all threads, so that memory freed on one thread (a worker that ended,
//   a band thread, the runtime's pool) serves the next image whatever thread it runs on; small
//   objects still come from per-thread caches;
// - oversize_threshold:0: large blocks stay in that arena instead of a separate one that returns
//   them to the kernel at once. The option does not reach the first arena, which is made before
//   the options are applied and keeps the built-in threshold of 8 MiB, above which a freed block
//   (after merging with its free neighbours) is handed back to the kernel at once: every session
//   load and every plane of a large image then came fresh from the kernel, about 20,000 page
//   faults and a quarter of a second of system time per session. `raise_oversize_threshold`
//   below lifts that threshold of every arena when the program starts;
// - dirty_decay_ms:30000: freed pages go back to the kernel gradually over about half a minute
//   without use, and background_thread:true returns them while the program is idle;
// - thp:always: its memory is asked to be backed by transparent huge pages, so that memory that
//   does come fresh from the kernel costs one fault per 2 MiB instead of one per 4 KiB.
// Measured on a 1-megapixel photograph in mode "general": about 27,000 page faults and 0.35 s of
// system time per image against 300,000 and 1.1 s with the C library's allocator, and a lower
// peak; with the threshold lifted, about 200 page faults and 0.05 s, and a session load of about
// 0.3 s instead of 0.5 s. The price is that the memory of the last images stays with the program
// for the decay time (the process's peak resident memory over a run of images is higher).
#include <jemalloc/jemalloc.h>

#include <cstddef>
#include <string>

extern "C" {
__attribute__((used, visibility("default"))) const char* malloc_conf =
    "narenas:1,oversize_threshold:0,dirty_decay_ms:30000,muzzy_decay_ms:0,background_thread:true,"
    "thp:always";
}

namespace {

// Freed blocks of any size stay with the arena and follow the decay above, like smaller ones.
// Runs before main; a refusal leaves jemalloc's own behaviour, which is only slower.
__attribute__((constructor)) void raise_oversize_threshold() {
  unsigned arenas = 0;
  size_t size = sizeof arenas;
  if (mallctl("arenas.narenas", &arenas, &size, nullptr, 0) != 0) return;
  size_t threshold = ~size_t{0} >> 1;
  for (unsigned i = 0; i < arenas; ++i) {
    const std::string name = "arena." + std::to_string(i) + ".oversize_threshold";
    mallctl(name.c_str(), nullptr, nullptr, &threshold, sizeof threshold);
  }
}

}  // namespace
