/*
 * Follows page files from their compressed form to the answer a request gets. The helpers compress
 * test data, compute script hashes independently with OpenSSL and cut single directives out of a
 * policy. A fixture builds a small table from them, and its tests look files up with get or ask
 * serve_asset, which adds fallbacks, media types and the content policy. Other tests cover the
 * policy text, decompression, percent-decoding and nonces, and the embedded table is checked for
 * agreement between its page, its script and the served hash.
 */
#include "lib/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "lib/app_context.h"

namespace morla {
namespace {

std::string compress(const std::string& data) {
  // size goes in as the room available and comes back as the number of bytes written, which is why
  // out is cut to it afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // The 32 digest bytes become 44 base64 characters, and EVP_EncodeBlock adds a terminating zero
  // that n does not count, so 64 bytes are enough.
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Returns one directive with its name but without the semicolon, or an empty string when it is
// absent. From "a 1; b 2", asking for "b" gives "b 2".
std::string directive(const std::string& policy, const std::string& name) {
  std::size_t at = policy.find(name + " ");
  if (at == std::string::npos) return {};
  // For the last directive find returns npos; the length is then far too large, and substr cuts it
  // to the end of the text.
  return policy.substr(at, policy.find(';', at) - at);
}

// A small page build: a document, a script, a page with its own name, a folder page, the icon.
class AssetTableTest : public ::testing::Test {
 protected:
  AssetTableTest() {
    // The long run of spaces makes 20,033 bytes that pack into very few, so the decompressed size
    // cannot be judged from the packed one.
    script_ = "console.log('hello');\n" + std::string(20000, ' ') + "export {};\n";
    files_ = {{"/index.html", "<!doctype html><title>index</title>"},
              {"/assets/index-abc.js", script_},
              {"/about.html", "<!doctype html><title>about</title>"},
              {"/docs/index.html", "<!doctype html><title>docs</title>"},
              {"/morla-icon.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x07')}};
    std::vector<AssetEntry> entries;
    for (const auto& [path, data] : files_) {
      packed_.push_back(compress(data));
    }
    // Entries are built only after packed_ has its final size, since a growing vector moves its
    // strings. packed_ is also declared before table_ and so outlives it.
    for (std::size_t i = 0; i < files_.size(); ++i) entries.push_back({files_[i].first, packed_[i]});
    // The second argument holds script hashes for the whole table, the third those of single
    // pages; here "/index.html" has none of its own.
    table_ = AssetTable(std::move(entries), {sha256_source(script_)}, {{"/index.html", {}}});
  }

  std::string script_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<std::string> packed_;
  AssetTable table_;
};

TEST_F(AssetTableTest, GetDecompressesEveryEntryAndRefusesUnknownPaths) {
  for (const auto& [path, data] : files_) {
    auto bytes = table_.get(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, data) << path;
  }
  EXPECT_FALSE(table_.get("index.html"));   // keys are absolute
  EXPECT_FALSE(table_.get("/INDEX.HTML"));  // and exact
  EXPECT_FALSE(table_.get("/missing.js"));
}

TEST_F(AssetTableTest, RequestPathsResolveWithTheirFallbacks) {
  struct Case {
    const char* request;
    const char* served;
  };
  // "/settings" fails as a file, as "/settings.html" and as "/settings/index.html", and so ends at
  // the index page. "/docs/" first becomes "/docs" and is then found as "/docs/index.html".
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/settings", "/index.html"},           // no such file, page or folder page
      {"/about", "/about.html"},              // name + ".html"
      {"/docs", "/docs/index.html"},          // name + "/index.html"
      {"/docs/", "/docs/index.html"},         // one trailing "/" goes first
      {"/assets/", "/index.html"},            // "/assets" is neither file nor page
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/assets/index%2Dabc%2Ejs", "/assets/index-abc.js"},  // percent-decoded
      {"assets/index-abc.js", "/assets/index-abc.js"},       // no leading "/"
      {"/morla-icon.png%zz", "/index.html"},  // a malformed escape is kept, so no match
  };
  for (const Case& c : cases) {
    auto served = serve_asset(table_, kContentSecurityPolicy, c.request);
    ASSERT_TRUE(served) << c.request;
    // path names the entry that answered, not the request, which is how a fallback can be told
    // from a direct hit.
    EXPECT_EQ(served->path, c.served) << c.request;
    // The bytes can equal the stored ones because these pages contain no nonce placeholder;
    // serving would replace one.
    EXPECT_EQ(served->bytes, *table_.get(c.served)) << c.request;
  }
}

TEST_F(AssetTableTest, OnlyHtmlCarriesThePolicyAndMediaTypesFollowTheExtension) {
  auto page = serve_asset(table_, kContentSecurityPolicy, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime_type, "text/html");
  ASSERT_TRUE(page->content_security_policy);

  auto script = serve_asset(table_, kContentSecurityPolicy, "/assets/index-abc.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy);
  EXPECT_EQ(script->bytes.size(), script_.size());

  auto icon = serve_asset(table_, kContentSecurityPolicy, "/morla-icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->mime_type, "image/png");
  EXPECT_FALSE(icon->content_security_policy);
}

TEST_F(AssetTableTest, ServedPolicyAddsExactlyTheScriptHash) {
  auto page = serve_asset(table_, kContentSecurityPolicy, "/index.html");
  ASSERT_TRUE(page);
  const std::string& policy = *page->content_security_policy;
  EXPECT_EQ(directive(policy, "script-src"), "script-src 'self' " + sha256_source(script_));
  // Eight characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
  // 53.
  EXPECT_EQ(sha256_source(script_).size(), 53u);
  // Everything else is the configured policy, unchanged and in order.
  std::string configured = kContentSecurityPolicy;
  EXPECT_EQ(directive(policy, "style-src"), directive(configured, "style-src"));
  std::string expected = configured;
  // Inserting the hash into a copy of the configured text and comparing whole strings also catches
  // a changed space or a moved directive elsewhere.
  expected.replace(expected.find("script-src 'self'"), std::string("script-src 'self'").size(),
                   "script-src 'self' " + sha256_source(script_));
  EXPECT_EQ(policy, expected);
}

TEST(ContentPolicy, NineDirectivesInOrderEachWithItsSources) {
  const std::vector<std::string> want = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com",
      "font-src 'self' https://fonts.gstatic.com",
      "img-src 'self' asset: blob: data:",
      "connect-src 'self' ipc: http://ipc.localhost",
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
  };
  std::vector<std::string> got;
  const std::string policy = kContentSecurityPolicy;
  // Cuts the policy at each "; ". In "a; b" the first end is 1, so "a" is taken and at moves to 3;
  // no separator follows, so "b" is taken as the rest and the loop ends.
  for (std::size_t at = 0;;) {
    const std::size_t end = policy.find("; ", at);
    got.push_back(policy.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  EXPECT_EQ(got, want);

  // The style sheet's typeface comes from the style origin that the policy allows.
  AssetTable table = embedded_asset_table();
  for (const AssetEntry& e : table.entries()) {
    // The length is tested first, because size() - 4 on a shorter path would wrap round and make
    // substr throw.
    if (e.path.size() < 4 || e.path.substr(e.path.size() - 4) != ".css") continue;
    const std::string css = *table.get(e.path);
    const std::size_t at = css.find("@import");
    ASSERT_NE(at, std::string::npos) << e.path;
    const std::size_t from = css.find("https://", at);
    ASSERT_NE(from, std::string::npos) << css.substr(at, 80);
    const std::string origin = css.substr(from, css.find('/', from + 8) - from);
    EXPECT_EQ(origin, "https://fonts.googleapis.com");
  }
}

TEST(ContentPolicy, HashesGoBehindSelfWhichIsAddedWhenMissing) {
  struct Case {
    const char* policy;
    std::vector<ScriptHash> hashes;
    const char* expected;
  };
  // The rows cover a 'self' that is present, one put in front of other sources, a script-src
  // directive that has to be added at the end, and surplus spaces that are reduced even without
  // hashes. Hashes go last, in the order given.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'", {"'sha256-A'"},
       "default-src 'self'; script-src 'self' 'sha256-A'"},
      {"script-src https://cdn.example", {"'sha256-A'", "'sha256-B'"},
       "script-src 'self' https://cdn.example 'sha256-A' 'sha256-B'"},
      {"default-src 'none'", {"'sha256-A'"}, "default-src 'none'; script-src 'self' 'sha256-A'"},
      {"default-src 'self';  script-src   'self' ", {}, "default-src 'self'; script-src 'self'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy_with_script_hashes(c.policy, c.hashes), c.expected) << c.policy;
  }
}

TEST(Brotli, RoundTripsAcrossBufferBoundariesAndRejectsDamage) {
  std::string data;
  // Repeats a cycle of all 251 values from 0 to 250, so a lost or shifted stretch of output shows.
  // The largest product is below 400 million and fits an int.
  for (int i = 0; i < 50000; ++i) data += static_cast<char>((i * 7919) % 251);
  std::string packed = compress(data);
  EXPECT_EQ(brotli_decompress(packed), data);
  EXPECT_EQ(brotli_decompress(compress("")), "");

  // Half a stream must give no result at all, rather than the part that could be decoded.
  EXPECT_FALSE(brotli_decompress(packed.substr(0, packed.size() / 2)));  // truncated
  std::string flipped = packed;
  flipped[flipped.size() / 3] = static_cast<char>(flipped[flipped.size() / 3] ^ 0x5A);
  auto damaged = brotli_decompress(flipped);
  // Brotli carries no checksum, so a changed byte may still decode, to other data. Both outcomes
  // count as noticed; only getting the original back would be wrong.
  EXPECT_TRUE(!damaged || *damaged != data);
  EXPECT_FALSE(brotli_decompress("not brotli at all"));
}

TEST(AssetTableFallback, CorruptEntryCountsAsMissing) {
  std::string index = compress("<p>index</p>");
  // "/broken.html" is in the table, but its bytes are no Brotli stream. get therefore answers as
  // for an unknown path, and serving goes on to the index page.
  AssetTable table({{"/index.html", index}, {"/broken.html", "garbage"}}, {}, {});
  EXPECT_FALSE(table.get("/broken.html"));
  auto served = serve_asset(table, kContentSecurityPolicy, "/broken.html");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->path, "/index.html");

  AssetTable empty;
  // With no index page even the last fallback fails, and the answer is no asset instead of an
  // empty one.
  EXPECT_FALSE(serve_asset(empty, kContentSecurityPolicy, "/"));
}

TEST(PercentDecode, KeepsMalformedEscapesAndReplacesInvalidText) {
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%G1%4"), "%G1%4");
  // The bytes are checked as UTF-8 after decoding, not escape by escape: C3 and A9 are invalid
  // alone but form one character together. A lone FF turns into the three bytes of U+FFFD.
  EXPECT_EQ(percent_decode("%C3%A9t%C3%A9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(percent_decode("%FFx"), "\xEF\xBF\xBDx");
  EXPECT_EQ(percent_decode("%C0%AF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong "/"
}

// The table compiled into the program: its document names a script whose served bytes hash to
// the one global script source.
TEST(EmbeddedAssets, ServedPolicyHashMatchesTheServedScript) {
  AssetTable table = embedded_asset_table();
  auto page = serve_asset(table, kContentSecurityPolicy, "/");
  ASSERT_TRUE(page);
  std::size_t at = page->bytes.find("src=\"/assets/");
  ASSERT_NE(at, std::string::npos) << page->bytes;
  // Steps over the five characters of src=" so that at points to the first slash of the path.
  at += 5;
  const std::string script_path = page->bytes.substr(at, page->bytes.find('"', at) - at);
  ASSERT_EQ(script_path.substr(script_path.size() - 3), ".js");
  auto script = serve_asset(table, kContentSecurityPolicy, script_path);
  ASSERT_TRUE(script);
  // An unknown path would be answered with the index page. This makes sure that the bytes hashed
  // below are the script's.
  EXPECT_EQ(script->path, script_path);
  // Compares the whole directive, so an extra hash or a nonce would fail as well as a wrong hash.
  EXPECT_EQ(directive(*page->content_security_policy, "script-src"),
            "script-src 'self' " + sha256_source(script->bytes));
  EXPECT_TRUE(table.get("/morla-icon.png"));
  for (const AssetEntry& e : table.entries()) EXPECT_TRUE(table.get(e.path)) << e.path;
}

}  // namespace
}  // namespace morla

namespace morla {
namespace {

TEST(ContentPolicy, NoncePlaceholdersGetFreshNumbersInTheirDirective) {
  const std::string page =
      "<html><head><script nonce=\"__MORLA_CSP_NONCE__\">1</script>"
      "<STYLE nonce=\"__MORLA_CSP_NONCE__\">p{}</STYLE></head></html>";
  std::string first = compress(page);
  // One hash belongs to the whole table and one to the page, so the expected policy shows the
  // order of the two.
  AssetTable table({{"/index.html", first}}, {"'sha256-X'"}, {{"/index.html", {"'sha256-Y'"}}});
  auto a = serve_asset(table, "script-src 'self'; style-src 'unsafe-inline'", "/");
  auto b = serve_asset(table, "script-src 'self'; style-src 'unsafe-inline'", "/");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes.find("__MORLA_CSP_NONCE__"), std::string::npos);
  EXPECT_NE(a->bytes, b->bytes);  // fresh on every request

  auto nonce_after = [](const std::string& html, const std::string& tag) {
    // The eight added characters are the space, nonce, the equals sign and the opening quote; at
    // then stands on the first character of the nonce.
    std::size_t at = html.find(tag + " nonce=\"") + tag.size() + 8;
    return html.substr(at, html.find('"', at) - at);
  };
  const std::string script_nonce = nonce_after(a->bytes, "<script");
  const std::string style_nonce = nonce_after(a->bytes, "<STYLE");
  EXPECT_NE(script_nonce, style_nonce);
  // In script-src the nonce comes before the table's hash and the page's hash. style-src had no
  // 'self', so it gains one in front, and its nonce follows the source already there. The
  // upper-case STYLE tag is recognised too.
  EXPECT_EQ(*a->content_security_policy,
            "script-src 'self' 'nonce-" + script_nonce + "' 'sha256-X' 'sha256-Y'; "
            "style-src 'self' 'unsafe-inline' 'nonce-" + style_nonce + "'");
}

}  // namespace
}  // namespace morla
