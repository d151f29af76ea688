// Compiled for a processor with fused multiply-add instructions (see CMakeLists.txt), with the
// engine's compile options: a * b + c must still round the product before the sum.
float multiply_add_as_written(float a, float b, float c) { return a * b + c; }
