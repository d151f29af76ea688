// Four floats (or four 32-bit integers) handled as one value, for the per-pixel loops with
// several selections and divisions. Left to itself, the compiler turns such a loop's branches
// into selections between every path it can see, each with its own divisions (four divisions
// where the rules have two), which made them two to three times slower than written out here.
//
// These are the compiler's generic vectors: every operation acts on each lane as the same
// operation on one float does (IEEE single precision, no contraction), so a loop written with
// them gives the same bits as the loop over single floats. A comparison gives -1 (all bits set)
// in the lanes where it holds and 0 elsewhere, and `c ? a : b` picks lane by lane.
#pragma once

#include <cstdint>
#include <cstring>

namespace morla {

using Lanes = float __attribute__((vector_size(16)));
using IntLanes = int32_t __attribute__((vector_size(16)));
constexpr size_t kLanes = 4;

inline Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_lanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

inline Lanes splat(float v) { return Lanes{v, v, v, v}; }

// v < 0 ? 0 : (v > 1 ? 1 : v) in every lane; not a number stays.
inline Lanes clamp01_lanes(Lanes v) {
  const Lanes upper = v > 1.0f ? splat(1.0f) : v;
  return v < 0.0f ? splat(0.0f) : upper;
}

}  // namespace morla
