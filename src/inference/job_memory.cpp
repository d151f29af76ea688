// Job memory estimates; see job_memory.h.
#include "inference/job_memory.h"

#include <algorithm>

namespace morla {
namespace {

// Sums a job's expected peak from the two tables in the header: a session part found by model id,
// and a fixed and a per-pixel part found by mode. The refusal text is then worded from the same
// struct. Both lookups yield a figure for any input, so an unknown model or mode still gets an
// estimate.
const ModeMemory& mode_memory(std::string_view removal_mode) {
  for (const ModeMemory& mode : kModeMemory) {
    if (mode.removal_mode == removal_mode) return mode;
  }
  // "general" has to stay the first entry, since unmatched text falls back to it by position.
  return kModeMemory[0];
}

uint64_t session_bytes(std::string_view model_id) {
  uint64_t most = 0;
  for (const ModelMemory& model : kModelMemory) {
    if (model.model_id == model_id) return model.session_bytes;
    most = std::max(most, model.session_bytes);
  }
  return most;  // not in the table: counted as the largest
}

// Bytes in gigabytes (10^9) with one decimal, rounded up or down to the tenth.
std::string gigabytes(uint64_t bytes, bool round_up) {
  constexpr uint64_t kTenth = 100'000'000;
  // 14,110,000,000 bytes are 141 whole tenths and a remainder: 14.2 GB rounded up, 14.1 GB rounded
  // down.
  const uint64_t tenths = bytes / kTenth + (round_up && bytes % kTenth != 0 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

}  // namespace

JobMemory job_memory(const ModelDefinition& model, std::string_view removal_mode, ImageSize size) {
  const ModeMemory& mode = mode_memory(removal_mode);
  JobMemory job;
  job.size = size;
  // A view of the caller's text, which must outlive the job.
  job.mode_name = mode.removal_mode == removal_mode ? mode.name : removal_mode;
  job.model_name = model.display_name;
  job.bytes = session_bytes(model.id) + mode.fixed_bytes + mode.bytes_per_pixel * size.pixels();
  return job;
}

std::string memory_refusal_text(const JobMemory& job, uint64_t budget_bytes) {
  std::string what = job.size.pixels() == 0
                         ? "The " + std::string(job.model_name) + " model"
                         : "This " + std::to_string(job.size.width) + " \u00d7 " +
                               std::to_string(job.size.height) + " image";
  return what + " needs about " + gigabytes(job.bytes, true) + " of memory in " + std::string(job.mode_name) +
         " mode, more than the " + gigabytes(budget_bytes, false) + " this computer can give it";
}

}  // namespace morla
