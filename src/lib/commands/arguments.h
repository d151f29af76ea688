// The argument object of one command request and its readers. The object is split into its
// top-level members without building a JSON value for each of them, so that a byte list of tens
// of megabytes is read only once, by `parse_byte_list`. Each reader looks one key up; its failure
// is the text that the page receives:
//   "invalid args `{key}` for command `{command}`: {reason}"
// where the reason of a missing key (or of an argument value that is not an object) is
//   "command {command} missing required key {key}".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace morla {

class CommandArguments {
 public:
  // `json` is the argument value as the page sent it; it must outlive this object.
  CommandArguments(std::string_view command, std::string_view json);

  Result<std::string> text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::vector<uint8_t>> bytes(std::string_view key) const;

 private:
  // The member's raw JSON text, or the failure text for this key.
  Result<std::string_view> raw(std::string_view key) const;
  Error invalid(std::string_view key, const std::string& reason) const;

  std::string command_;
  bool is_object_ = false;
  std::string syntax_error_;  // non-empty when the argument text is not well-formed JSON
  std::vector<std::pair<std::string, std::string_view>> members_;  // in order of appearance
};

}  // namespace morla
