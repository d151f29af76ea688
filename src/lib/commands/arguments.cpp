#include "lib/commands/arguments.h"

#include <nlohmann/json.hpp>

#include "lib/commands/byte_list.h"

namespace morla {
namespace {

using nlohmann::json;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A SAX consumer that builds nothing; used to obtain the JSON reader's own description of a
// syntax error without materialising a (possibly huge) document.
struct SyntaxCheck : json::json_sax_t {
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    error = e.what();
    return false;
  }
};

// The JSON reader's description of the first syntax error, or nothing when `text` is well formed.
std::string syntax_error_of(std::string_view text) {
  SyntaxCheck check;
  json::sax_parse(text.begin(), text.end(), &check);
  return check.error;
}

// A scanner over the top level of one JSON object. Values are skipped structurally; a value is
// checked in full only when a reader asks for it.
class Splitter {
 public:
  explicit Splitter(std::string_view s) : s_(s) {}

  // Splits an object; false when the text is not an object or not well formed at the top level.
  // `not_object` tells the two apart.
  bool split(std::vector<std::pair<std::string, std::string_view>>& members, bool& not_object) {
    skip_ws();
    if (i_ == s_.size() || s_[i_] != '{') {
      not_object = true;
      return false;
    }
    ++i_;
    skip_ws();
    if (peek('}')) {
      ++i_;
      return at_end();
    }
    for (;;) {
      skip_ws();
      if (!peek('"')) return false;
      const size_t key_start = i_;
      if (!skip_string()) return false;
      std::string key;
      try {
        key = json::parse(s_.substr(key_start, i_ - key_start)).get<std::string>();
      } catch (const json::exception&) {
        return false;
      }
      skip_ws();
      if (!peek(':')) return false;
      ++i_;
      skip_ws();
      const size_t value_start = i_;
      if (!skip_value()) return false;
      members.emplace_back(std::move(key), s_.substr(value_start, i_ - value_start));
      skip_ws();
      if (peek(',')) {
        ++i_;
        continue;
      }
      if (peek('}')) {
        ++i_;
        return at_end();
      }
      return false;
    }
  }

 private:
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  bool at_end() {
    skip_ws();
    return i_ == s_.size();
  }
  bool skip_string() {
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') {
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      }
    }
    return false;
  }
  bool skip_value() {
    if (i_ == s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') return skip_string();
    if (c == '[' || c == '{') {
      // Brackets are balanced by depth only; a reader checks the member's text fully.
      std::vector<char> open;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (d == '[' || d == '{') {
          open.push_back(d == '[' ? ']' : '}');
        } else if (d == ']' || d == '}') {
          if (open.empty() || open.back() != d) return false;
          open.pop_back();
          if (open.empty()) {
            ++i_;
            return true;
          }
        }
        ++i_;
      }
      return false;
    }
    for (std::string_view literal : {"true", "false", "null"}) {
      if (s_.substr(i_, literal.size()) == literal) {
        i_ += literal.size();
        return true;
      }
    }
    return skip_number();
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool skip_number() {
    auto digits = [&] {
      const size_t start = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - start;
    };
    if (peek('-')) ++i_;
    if (peek('0')) {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    if (peek('.')) {
      ++i_;
      if (digits() == 0) return false;
    }
    if (peek('e') || peek('E')) {
      ++i_;
      if (peek('+') || peek('-')) ++i_;
      if (digits() == 0) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Parses one scalar member (string, boolean) with the JSON reader; these are short.
Result<json> parse_member(std::string_view raw) {
  try {
    return json::parse(raw);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

CommandArguments::CommandArguments(std::string_view command, std::string_view json_text) : command_(command) {
  Splitter splitter(json_text);
  bool not_object = false;
  if (splitter.split(members_, not_object)) {
    is_object_ = true;
  } else {
    members_.clear();
    // A well-formed value that is not an object has no keys; malformed text is reported as such.
    syntax_error_ = syntax_error_of(json_text);
    if (syntax_error_.empty() && !not_object) syntax_error_ = "the arguments are not a well-formed JSON object";
  }
}

Error CommandArguments::invalid(std::string_view key, const std::string& reason) const {
  return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

Result<std::string_view> CommandArguments::raw(std::string_view key) const {
  if (!syntax_error_.empty()) return invalid(key, syntax_error_);
  // A key given twice takes its last value, as a JSON object reader would.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

Result<std::string> CommandArguments::text(std::string_view key) const {
  auto raw_value = raw(key);
  if (!raw_value) return std::move(raw_value).take_error();
  if (raw_value->front() != '"') return invalid(key, "expected a string, found " + describe_json_value(*raw_value));
  auto value = parse_member(*raw_value);
  if (!value) return invalid(key, value.error());
  return value->get<std::string>();
}

Result<bool> CommandArguments::flag(std::string_view key) const {
  auto raw_value = raw(key);
  if (!raw_value) return std::move(raw_value).take_error();
  if (*raw_value == "true") return true;
  if (*raw_value == "false") return false;
  if (raw_value->front() == '"') {
    // Only well-formed strings are quoted back.
    auto value = parse_member(*raw_value);
    if (!value) return invalid(key, value.error());
  }
  return invalid(key, "expected a boolean, found " + describe_json_value(*raw_value));
}

Result<std::vector<uint8_t>> CommandArguments::bytes(std::string_view key) const {
  auto raw_value = raw(key);
  if (!raw_value) return std::move(raw_value).take_error();
  auto value = parse_byte_list(*raw_value);
  if (!value) return invalid(key, value.error());
  return std::move(value).value();
}

}  // namespace morla
