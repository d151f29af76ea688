#include "lib/commands/admission.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace morla {

size_t engine_slots_for_memory(uint64_t total_bytes) {
  return static_cast<size_t>(std::max<uint64_t>(1, total_bytes / 2 / kEngineJobBytes));
}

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

AdmissionGate::AdmissionGate(size_t slots) : slots_(std::max<size_t>(1, slots)) {}

AdmissionGate::Ticket AdmissionGate::arrive() {
  const std::lock_guard<std::mutex> hold(lock_);
  queue_.emplace_back();
  return Ticket(this, std::prev(queue_.end()));
}

bool AdmissionGate::admitted(std::list<Place>::iterator place) const {
  size_t ahead = 0;
  for (auto it = queue_.begin(); it != place; ++it) {
    if (++ahead >= slots_) return false;
  }
  return true;
}

void AdmissionGate::leave(std::list<Place>::iterator place) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    queue_.erase(place);
  }
  changed_.notify_all();
}

AdmissionGate::Ticket::Ticket(Ticket&& other) noexcept : gate_(other.gate_), place_(other.place_) {
  other.gate_ = nullptr;
}

AdmissionGate::Ticket::~Ticket() {
  if (gate_ != nullptr) gate_->leave(place_);
}

void AdmissionGate::Ticket::wait() {
  std::unique_lock<std::mutex> hold(gate_->lock_);
  gate_->changed_.wait(hold, [this] { return gate_->admitted(place_); });
}

AdmissionGate& engine_admission() {
  static AdmissionGate gate(engine_slots_for_memory(physical_memory_bytes()));
  return gate;
}

}  // namespace morla
