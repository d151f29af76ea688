// The page's files, compiled into the program Brotli-compressed, and the rules by which the
// window's requests are answered from them: lookup with fallbacks, media types and the content
// security policy that every HTML response carries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morla {

struct AssetEntry {
  std::string path;             // "/" + the file's path inside the page build, e.g. "/index.html"
  std::string_view compressed;  // Brotli stream (RFC 7932); the bytes live as long as the table
};

// A content-policy source such as 'sha256-…' (quotes included).
using ScriptHash = std::string;

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<AssetEntry> entries, std::vector<ScriptHash> global_hashes,
             std::map<std::string, std::vector<ScriptHash>> page_hashes);

  // The decompressed bytes of the entry at exactly `path`, decompressed anew on every call;
  // nothing when the path is unknown or its bytes do not decompress.
  std::optional<std::string> get(std::string_view path) const;

  // The global script hashes followed by the hashes of the page at `path`.
  std::vector<ScriptHash> script_hashes(std::string_view path) const;

  const std::vector<AssetEntry>& entries() const { return entries_; }

 private:
  std::vector<AssetEntry> entries_;  // sorted by path
  std::vector<ScriptHash> global_hashes_;
  std::map<std::string, std::vector<ScriptHash>, std::less<>> page_hashes_;
};

// The table generated from the page build at compile time.
AssetTable embedded_asset_table();

// One answer to a request of the window's web view.
struct ServedAsset {
  std::string path;  // the table entry that was served
  std::string bytes;
  std::string mime_type;
  std::optional<std::string> content_security_policy;  // HTML responses only
};

// Serves `request_path` (the path of an app:// address, still percent-encoded): a trailing "/"
// is dropped, the empty path means index.html, and a missing name is tried with ".html", then
// "/index.html", then falls back to "/index.html". Fails only when even that is missing.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view policy,
                                std::string_view request_path);

// Sources added to a page's policy when it is served: nonces, then hashes.
struct PolicyAdditions {
  std::vector<std::string> script_sources;
  std::vector<std::string> style_sources;
};

// The policy with the additions appended to script-src and style-src; a directive that gains
// anything gets 'self' first if it was missing, and a directive that gains nothing is unchanged.
std::string policy_with_sources(std::string_view policy, const PolicyAdditions& additions);
std::string policy_with_script_hashes(std::string_view policy, const std::vector<ScriptHash>& hashes);

// What a page build writes where a <script> or <style> element needs a nonce, for example
// <script nonce="__MORLA_CSP_NONCE__">.
inline constexpr std::string_view kNoncePlaceholder = "__MORLA_CSP_NONCE__";

// Replaces each nonce placeholder in `html` with a fresh random number and returns the
// 'nonce-{}' sources for the directive of the element that holds it.
PolicyAdditions fill_nonces(std::string& html);

std::string media_type_for(std::string_view path);

// Percent-decoding; a malformed escape is kept as written and invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace morla
