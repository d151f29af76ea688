// Admission of engine work under a memory budget. Every `process_image` and `batch_process`
// request takes its place in one queue when it arrives; at most `slots` of them run their engine
// work at a time, and the others wait on their worker thread, in order of arrival, until one of
// the running ones is done. Without it, fifty requests at once would each load a model session
// and allocate full-size planes together, and the kernel would end the process.
//
// A request takes its place on the main thread as it arrives, before its task starts. The worker
// pool starts tasks in the order they were pushed, so a request that waits never waits for one
// that arrived after it and has no thread yet.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

namespace morla {

// What one engine job is counted at. Most of a job is its model session: one `process_image`
// with the included models raises the peak by about 1.25 GiB for a 2-megapixel photo, 1.4 GiB
// for 12 megapixels and 1.6 GiB for 24 megapixels (general mode, the costliest; measured with
// bench/job_memory_bench).
inline constexpr uint64_t kEngineJobBytes = uint64_t{1600} << 20;

// How many engine jobs may run at once on a machine whose physical memory is `total_bytes`: half
// of the memory (the rest is the system's, the web view's and other programs') divided by the
// per-job estimate, and at least one.
size_t engine_slots_for_memory(uint64_t total_bytes);

// The machine's physical memory from /proc/meminfo ("MemTotal"), or 0 when it cannot be read.
uint64_t physical_memory_bytes(std::string_view meminfo_path = "/proc/meminfo");

class AdmissionGate {
  struct Place {};

 public:
  explicit AdmissionGate(size_t slots);
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;

  // A place in the queue, taken when a request arrives. It is left when the ticket is destroyed,
  // whether or not the request ever waited (one whose arguments do not decode leaves at once).
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();
    // Blocks until every request that arrived earlier has been admitted and a slot is free.
    void wait();

   private:
    friend class AdmissionGate;
    Ticket(AdmissionGate* gate, std::list<Place>::iterator place) : gate_(gate), place_(place) {}
    AdmissionGate* gate_;
    std::list<Place>::iterator place_;
  };

  Ticket arrive();
  size_t slots() const { return slots_; }

 private:
  void leave(std::list<Place>::iterator place);
  bool admitted(std::list<Place>::iterator place) const;

  const size_t slots_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::list<Place> queue_;  // one place per request that has arrived and not left, in order
};

// The process-wide gate of the engine commands, sized from the machine's memory on first use.
AdmissionGate& engine_admission();

}  // namespace morla
