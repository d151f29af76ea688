// Admission of engine work under a memory budget. Every `process_image` and `batch_process`
// request takes its place in one queue when it arrives. Before its engine work starts, the
// engine tells what the job will hold at its peak (job_memory.h: the model's session and the
// mode's working memory for the image's pixel count), and the request waits, in order of
// arrival, until that fits in the budget beside what the running jobs hold. A job that could
// never fit is refused at once. Without it, one large logo, or a few large images at once,
// would take all of the machine's memory, and the kernel would end the process.
//
// A request takes its place on the main thread as it arrives, before its task starts. The worker
// pool starts tasks in the order they were pushed, so a request that waits never waits for one
// that arrived after it and has no thread yet. The order is strict: a later small job does not
// overtake an earlier large one, even when it would fit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>

#include "inference/job_memory.h"

namespace morla {

// The budget of the engine's jobs on a machine whose physical memory is `total_bytes`: half of
// it (the rest is the system's, the web view's and other programs').
inline uint64_t engine_budget_for_memory(uint64_t total_bytes) { return total_bytes / 2; }

// The machine's physical memory from /proc/meminfo ("MemTotal"), or 0 when it cannot be read.
uint64_t physical_memory_bytes(std::string_view meminfo_path = "/proc/meminfo");

class AdmissionGate {
  struct Place {
    bool admitted = false;
    bool asking = false;  // waits inside `hold` for `wanted`
    uint64_t wanted = 0;
    uint64_t held = 0;    // bytes held while admitted
  };

 public:
  // A budget of 0 stands for a machine whose memory is unknown: jobs then run one at a time and
  // none is refused.
  explicit AdmissionGate(uint64_t budget_bytes);
  AdmissionGate(const AdmissionGate&) = delete;
  AdmissionGate& operator=(const AdmissionGate&) = delete;

  // A place in the queue, taken when a request arrives. It is left, and what it holds given
  // back, when the ticket is destroyed, whether or not the request ever held anything (one whose
  // arguments do not decode leaves at once).
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();

    // Holds `bytes` for the work about to start. Returns false at once, holding what it held,
    // when `bytes` alone exceed the budget. The first call waits until every request that
    // arrived earlier has been admitted (or has left) and `bytes` fit beside what the admitted
    // requests hold. A later call (the next file of a folder run) that asks for no more than the
    // ticket holds lowers its hold at once; one that asks for more takes it at once when no
    // request waits and it fits, and otherwise calls `before_waiting`, gives back what it holds
    // and waits its turn again, behind every request that has arrived meanwhile.
    bool hold(uint64_t bytes, const std::function<void()>& before_waiting = {});
    uint64_t budget() const { return gate_->budget(); }

   private:
    friend class AdmissionGate;
    Ticket(AdmissionGate* gate, std::list<Place>::iterator place) : gate_(gate), place_(place) {}
    AdmissionGate* gate_;
    std::list<Place>::iterator place_;
  };

  Ticket arrive();
  uint64_t budget() const { return budget_; }
  // What the admitted requests hold, and how many requests wait inside `hold` without having
  // been admitted. Admission is decided by whoever changes the queue (a request that asks, lowers
  // its hold or leaves), under the gate's lock, so these figures are exact at every moment: a
  // request that has been admitted no longer counts as waiting, even before its thread runs.
  uint64_t held() const;
  size_t waiting() const;

 private:
  void leave(std::list<Place>::iterator place);
  bool fits(uint64_t held_by_others, uint64_t bytes) const;
  // Admits the asking places at the head of the queue, in order, while they fit; wakes their
  // threads. Called with the lock held.
  void admit_in_order();

  const uint64_t budget_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::list<Place> queue_;  // one place per request that has arrived and not left, in turn order
  uint64_t held_ = 0;       // by the admitted places
  size_t not_admitted_ = 0;  // places in the queue that are not admitted
  size_t waiting_ = 0;       // places that ask and are not admitted
};

// The engine's admission of the jobs of one request through its ticket: a job whose estimate
// exceeds the budget fails with `memory_refusal_text`; the others hold their estimate once it
// fits (see `Ticket::hold`).
AdmitJob admit_through(AdmissionGate::Ticket& ticket);

// The process-wide gate of the engine commands, its budget taken from the machine's memory on
// first use.
AdmissionGate& engine_admission();

}  // namespace morla
