// `display`: the catalogue's one conversion of a lower layer's error into an error text. The text
// travels unchanged to the page. Operating-system errors read "{description} (os error {number})".
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "common/result.h"

namespace morla {

inline std::string display(const Error& error) { return error.text; }

inline std::string display(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
  }
  return code.message();
}

// The error of a failed system call, from its errno value.
inline Error os_error(int errno_value) {
  return Error{display(std::error_code(errno_value, std::generic_category()))};
}

}  // namespace morla
