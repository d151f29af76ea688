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

#include <cstddef>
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

// Calls step(in, out) for every run of kLanes values of a row of `width` values, and once for the
// last values of a row whose width is no multiple of kLanes, on copies padded to kLanes. `inputs`
// are the row's float inputs, `outputs` its outputs and `bytes` the bytes that a value of each
// output takes (at most four); step gets them advanced to the run, reads kLanes values from each
// input and writes kLanes values to each output.
template <size_t kInputs, size_t kOutputs, class Step>
void by_lanes(size_t width, const float* const (&inputs)[kInputs], void* const (&outputs)[kOutputs],
              const size_t (&bytes)[kOutputs], Step&& step) {
  size_t x = 0;
  for (; x + kLanes <= width; x += kLanes) {
    const float* in[kInputs];
    void* out[kOutputs];
    for (size_t k = 0; k < kInputs; ++k) in[k] = inputs[k] + x;
    for (size_t k = 0; k < kOutputs; ++k) out[k] = static_cast<uint8_t*>(outputs[k]) + x * bytes[k];
    step(in, out);
  }
  if (x == width) return;
  const size_t rest = width - x;
  float padded_in[kInputs][kLanes] = {};
  uint8_t padded_out[kOutputs][kLanes * 4] = {};
  const float* in[kInputs];
  void* out[kOutputs];
  for (size_t k = 0; k < kInputs; ++k) {
    std::memcpy(padded_in[k], inputs[k] + x, rest * sizeof(float));
    in[k] = padded_in[k];
  }
  for (size_t k = 0; k < kOutputs; ++k) out[k] = padded_out[k];
  step(in, out);
  for (size_t k = 0; k < kOutputs; ++k) {
    std::memcpy(static_cast<uint8_t*>(outputs[k]) + x * bytes[k], padded_out[k], rest * bytes[k]);
  }
}

}  // namespace morla
