// The engine's results must not depend on the compiler or the processor. A multiply-add fused
// into one rounding can move a value across a threshold (luma > 114.75, say), so the engine is
// built with contraction off; this checks that on a processor that could fuse.
#include <gtest/gtest.h>

float multiply_add_as_written(float a, float b, float c);

namespace {

TEST(FloatingPoint, MultiplyAddsRoundTheProductFirst) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("fma")) GTEST_SKIP() << "this processor has no fused multiply-add";
#endif
  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24; the product rounds (to even) to 1 + 2^-11, so the sum is
  // exactly 0. Fused into one rounding it would be 2^-24.
  volatile float a = 1.0f + 0x1p-12f;
  volatile float c = -(1.0f + 0x1p-11f);
  EXPECT_EQ(multiply_add_as_written(a, a, c), 0.0f);
}

}  // namespace
