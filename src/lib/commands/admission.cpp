#include "lib/commands/admission.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace morla {

uint64_t physical_memory_bytes(std::string_view meminfo_path) {
  std::ifstream meminfo{std::string(meminfo_path)};
  std::string line;
  while (std::getline(meminfo, line)) {
    // "MemTotal:       24593000 kB"
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    uint64_t amount = 0;
    std::string unit;
    if (!(fields >> amount >> unit) || unit != "kB") return 0;
    return amount * 1024;
  }
  return 0;
}

AdmissionGate::AdmissionGate(uint64_t budget_bytes) : budget_(budget_bytes) {}

AdmissionGate::Ticket AdmissionGate::arrive() {
  const std::lock_guard<std::mutex> hold(lock_);
  queue_.emplace_back();
  ++not_admitted_;
  return Ticket(this, std::prev(queue_.end()));
}

uint64_t AdmissionGate::held() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return held_;
}

size_t AdmissionGate::waiting() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return waiting_;
}

bool AdmissionGate::fits(uint64_t held_by_others, uint64_t bytes) const {
  // With an unknown budget, or when nothing else is held, one job always runs.
  return held_by_others == 0 || (budget_ != 0 && held_by_others + bytes <= budget_);
}

void AdmissionGate::admit_in_order() {
  bool admitted = false;
  for (Place& place : queue_) {
    if (place.admitted) continue;
    // Strict order: the first place that is not admitted stops the others behind it, whether it
    // has not asked yet or does not fit.
    if (!place.asking || !fits(held_, place.wanted)) break;
    place.asking = false;
    place.admitted = true;
    place.held = place.wanted;
    held_ += place.wanted;
    --not_admitted_;
    --waiting_;
    admitted = true;
  }
  if (admitted) changed_.notify_all();
}

void AdmissionGate::leave(std::list<Place>::iterator place) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (place->admitted) {
    held_ -= place->held;
  } else {
    --not_admitted_;
    if (place->asking) --waiting_;
  }
  queue_.erase(place);
  admit_in_order();
}

AdmissionGate::Ticket::Ticket(Ticket&& other) noexcept : gate_(other.gate_), place_(other.place_) {
  other.gate_ = nullptr;
}

AdmissionGate::Ticket::~Ticket() {
  if (gate_ != nullptr) gate_->leave(place_);
}

bool AdmissionGate::Ticket::hold(uint64_t bytes, const std::function<void()>& before_waiting) {
  AdmissionGate& gate = *gate_;
  Place& place = *place_;
  std::unique_lock<std::mutex> lock(gate.lock_);
  if (gate.budget_ != 0 && bytes > gate.budget_) return false;
  if (place.admitted) {
    if (bytes <= place.held) {
      gate.held_ -= place.held - bytes;
      place.held = bytes;
      // The next in line may fit now.
      gate.admit_in_order();
      return true;
    }
    if (gate.not_admitted_ == 0 && gate.fits(gate.held_ - place.held, bytes)) {
      gate.held_ += bytes - place.held;
      place.held = bytes;
      return true;
    }
    // Its turn again: what it holds is given back (after the caller has let go of it) and it
    // waits behind every request now in the queue.
    lock.unlock();
    if (before_waiting) before_waiting();
    lock.lock();
    gate.held_ -= place.held;
    place.held = 0;
    place.admitted = false;
    ++gate.not_admitted_;
    gate.queue_.splice(gate.queue_.end(), gate.queue_, place_);
  }
  place.asking = true;
  place.wanted = bytes;
  ++gate.waiting_;
  gate.admit_in_order();
  gate.changed_.wait(lock, [&] { return place.admitted; });
  return true;
}

AdmitJob admit_through(AdmissionGate::Ticket& ticket) {
  return [&ticket](const JobMemory& job, const std::function<void()>& before_waiting) -> Status {
    if (!ticket.hold(job.bytes, before_waiting)) return fail(memory_refusal_text(job, ticket.budget()));
    return ok_status();
  };
}

AdmissionGate& engine_admission() {
  // Never destroyed: a task's worker thread may still be leaving its place in the queue while
  // the process exits, after the static objects are gone.
  static AdmissionGate* const gate =
      new AdmissionGate(engine_budget_for_memory(physical_memory_bytes()));
  return *gate;
}

}  // namespace morla
