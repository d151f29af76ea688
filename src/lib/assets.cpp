/*
 * Turns a request path into a finished answer from a table of Brotli-compressed files. The path is
 * percent-decoded and expanded into an ordered list of candidate names, and the first one the
 * table can decompress wins. An HTML answer then has its nonce placeholders filled in its own
 * fresh copy of the bytes, and the resulting sources, followed by the table's script hashes, are
 * merged into the policy text. The table is not changed by lookups, so page bytes and policy
 * belong to one answer and must be sent together.
 */
#include "lib/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <random>

namespace morla {

namespace {

// Serves both as the largest input slice offered to the decoder at once and as the size of its
// output buffer.
constexpr std::size_t kBrotliBuffer = 4096;

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Returns -1 for a character that is no hex digit, which percent_decode takes as a sign to keep
// the escape as written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every byte that does not start a well-formed UTF-8 sequence with U+FFFD.
std::string valid_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    unsigned char c = s[i];
    // The lead byte gives the length: 0xC3 means 2 and 0xE2 means 3. A stray continuation byte
    // such as 0x80 gives 0 and is rejected.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool good = len > 0 && i + len <= n;
    for (std::size_t k = 1; good && k < len; ++k) good = (s[i + k] & 0xC0) == 0x80;
    if (good && len > 1) {
      // The mask drops the length bits of the lead byte: for length 3, 0x7F >> 3 leaves the low
      // four bits.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // The minimum per length rejects overlong forms: C0 AF decodes to 0x2F, below 0x80.
      // Surrogates and values past 0x10FFFF are rejected too.
      good = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (good) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Steps one byte, not the claimed length, so that a valid character right after a broken
      // sequence survives. A truncated E2 82 therefore becomes two U+FFFD.
      ++i;
    }
  }
  return out;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at semicolons, then at spaces and tabs; the first word of a part is the name and the rest
// are its sources. Empty parts vanish, and repeated directives stay separate and in order.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t pos = 0;
  // The last part has end == size, so pos becomes size + 1 and ends the loop. With "a;" the pass
  // at pos == size sees an empty part and adds nothing.
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(pos, end - pos);
    Directive d;
    std::size_t p = 0;
    while (p < part.size()) {
      while (p < part.size() && (part[p] == ' ' || part[p] == '\t')) ++p;
      std::size_t q = p;
      while (q < part.size() && part[q] != ' ' && part[q] != '\t') ++q;
      if (q > p) {
        if (d.name.empty()) {
          d.name = std::string(part.substr(p, q - p));
        } else {
          d.sources.emplace_back(part.substr(p, q - p));
        }
      }
      p = q;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    pos = end + 1;
  }
  return out;
}

}  // namespace

AssetTable::AssetTable(std::vector<AssetEntry> entries, std::vector<ScriptHash> global_hashes,
                       std::map<std::string, std::vector<ScriptHash>> page_hashes)
    : entries_(std::move(entries)), global_hashes_(std::move(global_hashes)) {
  // get() does a binary search, so the entries must be in path order whatever order the caller
  // passed.
  std::sort(entries_.begin(), entries_.end(),
            [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
  for (auto& [path, hashes] : page_hashes) page_hashes_.emplace(path, std::move(hashes));
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound yields the first path not less than the one sought, which may be a different one,
  // hence the equality check.
  if (it == entries_.end() || it->path != path) return std::nullopt;
  return brotli_decompress(it->compressed);
}

std::vector<ScriptHash> AssetTable::script_hashes(std::string_view path) const {
  std::vector<ScriptHash> out = global_hashes_;
  if (auto it = page_hashes_.find(path); it != page_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

// Feeds the stream in slices and collects the output. Empty, truncated or corrupt input gives
// nothing, never a partial result.
std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  std::array<std::uint8_t, kBrotliBuffer> buffer{};
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    std::size_t chunk = std::min(kBrotliBuffer, compressed.size() - offset);
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data()) + offset;
    std::size_t avail_in = chunk;
    // One input slice can expand to far more than the buffer, so the output is drained until the
    // decoder stops asking for room.
    do {
      std::uint8_t* next_out = buffer.data();
      std::size_t avail_out = buffer.size();
      result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                             nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += chunk - avail_in;
    // Stops on success or error, or when the input is used up. If the decoder still wants more
    // input at that point, the stream was cut short and the check below rejects it.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || offset >= compressed.size()) break;
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while a trailing "%4" is copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    raw += text[i];
  }
  // Checked after all escapes are decoded, because one character can span several: "%C3%A9" is
  // valid only as a pair.
  return valid_utf8(raw);
}

std::string media_type_for(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory, so "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"html", "text/html"},          {"htm", "text/html"},
      {"js", "text/javascript"},      {"mjs", "text/javascript"},
      {"css", "text/css"},            {"json", "application/json"},
      {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},         {"webp", "image/webp"},
      {"svg", "image/svg+xml"},       {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},          {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},            {"txt", "text/plain"},
      {"wasm", "application/wasm"},   {"map", "application/json"},
  };
  auto it = kTypes.find(ext);
  return it != kTypes.end() ? it->second : "application/octet-stream";
}

// Parses the policy, merges the additions and writes it back with uniform separators. For example,
// "default-src 'none'" with one script source X becomes "default-src 'none'; script-src 'self' X".
std::string policy_with_sources(std::string_view policy, const PolicyAdditions& additions) {
  std::vector<Directive> directives = parse_policy(policy);
  auto add = [&directives](const char* name, const std::vector<std::string>& sources) {
    if (sources.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [name](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
      directives.push_back(Directive{name, {}});
      // push_back may have moved the vector's storage, so the iterator is taken anew.
      it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
      it->sources.insert(it->sources.begin(), "'self'");
    }
    for (const std::string& source : sources) {
      if (std::find(it->sources.begin(), it->sources.end(), source) == it->sources.end()) {
        it->sources.push_back(source);
      }
    }
  };
  add("script-src", additions.script_sources);
  add("style-src", additions.style_sources);
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& source : d.sources) out += " " + source;
  }
  return out;
}

std::string policy_with_script_hashes(std::string_view policy, const std::vector<ScriptHash>& hashes) {
  return policy_with_sources(policy, PolicyAdditions{hashes, {}});
}

PolicyAdditions fill_nonces(std::string& html) {
  PolicyAdditions added;
  std::random_device random;
  std::size_t pos = 0;
  while ((pos = html.find(kNoncePlaceholder, pos)) != std::string::npos) {
    // The element whose tag holds the placeholder decides the directive.
    std::size_t open = html.rfind('<', pos);
    std::string tag;
    // Collects at most six lower-cased characters after the "<", enough for "script". A style tag
    // may yield "style" plus a space, hence the prefix tests below.
    for (std::size_t i = open == std::string::npos ? pos : open + 1; i < pos && tag.size() < 6; ++i) {
      tag += static_cast<char>(html[i] >= 'A' && html[i] <= 'Z' ? html[i] - 'A' + 'a' : html[i]);
    }
    // Joins two 32-bit draws into one 64-bit number, drawn separately for every placeholder.
    const std::uint64_t value = (std::uint64_t{random()} << 32) | random();
    const std::string nonce = std::to_string(value);
    html.replace(pos, kNoncePlaceholder.size(), nonce);
    // Continues behind the inserted number. A placeholder in some other element is still replaced
    // but adds no source.
    pos += nonce.size();
    if (tag.rfind("script", 0) == 0) {
      added.script_sources.push_back("'nonce-" + nonce + "'");
    } else if (tag.rfind("style", 0) == 0) {
      added.style_sources.push_back("'nonce-" + nonce + "'");
    }
  }
  return added;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view policy,
                                std::string_view request_path) {
  std::string_view trimmed = request_path;
  // Trimmed before decoding, so an escaped "%2F" at the end is not taken for the trailing slash.
  if (ends_with(trimmed, "/")) trimmed.remove_suffix(1);
  std::string decoded = percent_decode(trimmed);
  std::string name;
  if (decoded.empty()) {
    name = "index.html";
  } else {
    // One leading slash is removed because the candidates put it back: "/docs/" gives "docs", then
    // tries "/docs", "/docs.html", "/docs/index.html" and "/index.html".
    name = decoded.front() == '/' ? decoded.substr(1) : decoded;
  }

  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                    "/index.html"};
  for (const std::string& path : candidates) {
    std::optional<std::string> bytes = table.get(path);
    // An entry that fails to decompress is passed over like a missing one.
    if (!bytes) continue;
    // The type follows the entry found, not the request, so "/docs" answered by "/docs.html" is
    // text/html and gets a policy.
    ServedAsset served{path, std::move(*bytes), media_type_for(path), std::nullopt};
    if (ends_with(path, ".html")) {
      PolicyAdditions additions = fill_nonces(served.bytes);
      for (ScriptHash& hash : table.script_hashes(path)) additions.script_sources.push_back(std::move(hash));
      served.content_security_policy = policy_with_sources(policy, additions);
    }
    return served;
  }
  return fail("Asset not found: " + name);
}

}  // namespace morla
