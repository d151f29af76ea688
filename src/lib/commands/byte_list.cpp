/*
 * Converts between JSON arrays of decimal integers and byte vectors, and names JSON values for
 * error messages. The reader walks the text once with a single index and appends each accepted
 * value to the output, so the output's size doubles as the index of the element being read. It
 * stops at the first text it cannot accept and cuts that token out of the input for the message.
 * The writer copies ready-made decimal forms from a table instead of formatting each byte.
 */
#include "lib/commands/byte_list.h"

#include <array>
#include <cstring>

namespace morla {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Longest token text quoted in an error; payloads are large and a message must stay short.
constexpr size_t kMaxQuoted = 40;

std::string shorten(std::string_view text) {
  if (text.size() <= kMaxQuoted) return std::string(text);
  return std::string(text.substr(0, kMaxQuoted)) + "...";
}

// The end of the scalar token (number or literal) that begins at `i`.
size_t scalar_end(std::string_view s, size_t i) {
  // The first character is tested too, so a token that would start on a delimiter comes back
  // empty. The reader relies on this to report the ']' in "[1,]" as an unexpected character.
  while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != '[' &&
         s[i] != '{' && s[i] != '"') {
    ++i;
  }
  return i;
}

// The end of the JSON string whose opening quote is at `i` (one past the closing quote), or npos.
size_t string_end(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so the inner quote of "a\"b" does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string element_error(size_t index, std::string_view token) {
  return "element " + std::to_string(index) + " of the byte list: expected an integer from 0 to 255, found " +
         describe_json_value(token);
}

}  // namespace

std::string describe_json_value(std::string_view raw) {
  while (!raw.empty() && is_ws(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_ws(raw.back())) raw.remove_suffix(1);
  if (raw.empty()) return "nothing";
  // The first character alone settles arrays, objects and strings; their contents are not checked
  // here.
  switch (raw.front()) {
    case '[':
      return "an array";
    case '{':
      return "an object";
    case '"':
      return "the string " + shorten(raw);
    default:
      break;
  }
  if (raw == "null") return "null";
  if (raw == "true" || raw == "false") return "the boolean " + std::string(raw);
  if (raw.front() == '-' || is_digit(raw.front())) return "the number " + shorten(raw);
  return "the token " + shorten(raw);
}

Result<std::vector<uint8_t>> parse_byte_list(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && is_ws(s[i])) ++i;
  if (i == n || s[i] != '[') {
    return fail("expected an array of bytes (integers from 0 to 255), found " + describe_json_value(s.substr(i)));
  }
  ++i;
  std::vector<uint8_t> out;
  // Compressed image data is close to uniformly distributed, which averages 3.57 characters per
  // element with its comma; a third of the text covers that without growing.
  out.reserve((n - i) / 3 + 1);
  while (i < n && is_ws(s[i])) ++i;
  // The empty list is settled here because the loop demands an element before it accepts a closing
  // bracket.
  if (i < n && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      while (i < n && is_ws(s[i])) ++i;
      if (i == n) return fail("the byte list ends before its closing bracket");
      const size_t start = i;
      if (is_digit(s[i])) {
        unsigned value = 0;
        size_t digits = 0;
        while (i < n && is_digit(s[i])) {
          // Later digits are counted but not added, so a very long run cannot overflow `value`;
          // the digit count alone rejects it.
          if (digits < 4) value = value * 10 + static_cast<unsigned>(s[i] - '0');
          ++digits;
          ++i;
        }
        // JSON forbids leading zeros: "0" passes as a single digit, while "007" is refused
        // although 7 would fit a byte.
        const bool leading_zero = digits > 1 && s[start] == '0';
        const bool fraction_or_exponent = i < n && (s[i] == '.' || s[i] == 'e' || s[i] == 'E');
        if (leading_zero || fraction_or_exponent || digits > 3 || value > 255) {
          // The token's end is searched from where the digits stopped, so "1.5" is quoted whole
          // rather than as "1".
          return fail(element_error(out.size(), s.substr(start, scalar_end(s, i) - start)));
        }
        out.push_back(static_cast<uint8_t>(value));
      } else if (s[i] == '"') {
        const size_t end = string_end(s, i);
        if (end == std::string_view::npos) return fail("the byte list holds an unterminated string");
        return fail(element_error(out.size(), s.substr(start, end - start)));
      } else if (s[i] == '[' || s[i] == '{') {
        return fail(element_error(out.size(), s.substr(start, 1)));
      } else {
        const size_t end = scalar_end(s, i);
        if (end == start) return fail("unexpected character '" + std::string(1, s[i]) + "' in the byte list");
        return fail(element_error(out.size(), s.substr(start, end - start)));
      }
      while (i < n && is_ws(s[i])) ++i;
      if (i == n) return fail("the byte list ends before its closing bracket");
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == ']') {
        ++i;
        break;
      }
      // The element is already stored by now, hence the minus one: "[1 2]" reports '2' after
      // element 0.
      return fail("expected ',' or ']' after element " + std::to_string(out.size() - 1) +
                  " of the byte list, found '" + std::string(1, s[i]) + "'");
    }
  }
  while (i < n && is_ws(s[i])) ++i;
  if (i != n) return fail("unexpected text after the byte list");
  return out;
}

std::string write_byte_list(const std::vector<uint8_t>& bytes) {
  // Decimal forms of all 256 values, each followed by a comma; the last comma becomes ']'.
  struct Table {
    std::array<std::array<char, 4>, 256> text{};
    std::array<uint8_t, 256> length{};
    Table() {
      for (unsigned v = 0; v < 256; ++v) {
        const std::string s = std::to_string(v) + ",";
        std::memcpy(text[v].data(), s.data(), s.size());
        length[v] = static_cast<uint8_t>(s.size());
      }
    }
  };
  static const Table table;
  if (bytes.empty()) return "[]";
  // The longest form, "255,", takes four characters, so this buffer fits any input and needs no
  // bounds checks in the loop.
  std::string out(1 + bytes.size() * 4, '\0');
  char* p = out.data();
  *p++ = '[';
  for (uint8_t b : bytes) {
    // Copies a fixed four characters but advances by the form's real length, so the next form
    // overwrites the padding. Bytes 5 and 255 give "[5,255," before the last comma is replaced.
    std::memcpy(p, table.text[b].data(), 4);
    p += table.length[b];
  }
  p[-1] = ']';
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

}  // namespace morla
