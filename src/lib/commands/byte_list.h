// Byte lists: the page sends image files, and receives result PNGs, as JSON arrays of decimal
// integers, one element per byte ("[137,80,78,71]"). A 20 MB image is some 70 MB of such text, so
// both directions use dedicated loops instead of one generic JSON value per byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morla {

// Reads the JSON text of one byte list. Accepts only an array whose elements are integers from 0
// to 255 written without sign, decimal point or exponent (JSON whitespace is allowed between
// tokens). Anything else fails with a description of the first offending token: a non-array, -1,
// 256, 5.0, 1e2, "1", null, a nested array.
Result<std::vector<uint8_t>> parse_byte_list(std::string_view json);

// Writes bytes as a compact JSON array ("[]" when empty).
std::string write_byte_list(const std::vector<uint8_t>& bytes);

// How a JSON value is named in the readers' mismatch texts: "the number 5", "the boolean true",
// "the string \"true\"", "null", "an array", "an object". `raw` is the value's JSON text; long
// tokens are shortened.
std::string describe_json_value(std::string_view raw);

}  // namespace morla
