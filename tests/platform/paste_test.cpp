/*
 * Tests the way of a pasted image from copied file addresses to the scripts that hand it to the
 * page. Real files in a temporary folder are offered to read_first_image_file, which picks by
 * content; paste_scripts then turns an image into base64 pieces and a closing call. The test
 * decodes and joins the pieces again to compare them with the original bytes. Content detection
 * and the quoting of string literals also have tests of their own.
 */
#include "platform/paste.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/script_handover.h"

namespace morla::platform {
namespace {

namespace fs = std::filesystem;

// The lengths are spelled out because these headers contain zero bytes, at which a plain C string
// would end.
const std::string kPngStart("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJpegStart("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11);
const std::string kWebpStart("RIFF\x24\0\0\0WEBPVP8 ", 16);

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "morla-paste-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
    return path_ / name;
  }
  std::string uri(const std::string& name) const {
    // Escapes the path, so "a b%.jpg" ends in "a%20b%25.jpg" and the reader has to decode it. The
    // path must be absolute, and the returned text is freed with g_free.
    gchar* uri = g_filename_to_uri((path_ / name).c_str(), nullptr, nullptr);
    std::string text = uri;
    g_free(uri);
    return text;
  }

 private:
  fs::path path_;
};

// Gives the same bytes on every run, beginning with start. A size no larger than start returns
// start unchanged, so 16 with kPngStart is just the header.
std::string pseudo_random(std::size_t size, const std::string& start) {
  std::string bytes = start;
  std::uint32_t seed = 11;
  while (bytes.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    // Takes the top byte, since the low bits of such a generator repeat after a few steps.
    bytes += static_cast<char>(seed >> 24);
  }
  return bytes;
}

TEST(Paste, ImageTypeIsToldByContent) {
  const struct {
    std::string bytes;
    std::string type;
  } cases[] = {
      {kPngStart, "image/png"},
      {kJpegStart, "image/jpeg"},
      {kWebpStart, "image/webp"},
      {std::string("\x89PNG\r\n\x1a", 7), ""},   // cut short
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), ""},  // another RIFF file
      {"GIF89a......", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_type_of(c.bytes), c.type) << c.bytes;
  }
}

TEST(Paste, FirstLocalImageFileOfTheCopiedFilesIsRead) {
  TempDir dir;
  const std::string photo = pseudo_random(300000, kJpegStart);  // several reads
  dir.write("a b%.jpg", photo);
  dir.write("notes.png", "plain text, whatever the name says");
  dir.write("later.png", kPngStart);
  dir.write("short.png", "\x89PNG");
  fs::create_directory(dir.path() / "folder.png");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a reader
  // that opened it that way would hang the test.
  ASSERT_EQ(mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);  // must not hold the reader up

  // The JPEG stands before "later.png" in the first list, so its name in the result shows that
  // list order decides. "notes.png" is passed over despite its ending.
  const struct {
    const char* label;
    std::vector<std::string> uris;
    std::optional<std::string> name;  // of the file taken; none: no image
  } cases[] = {
      {"images after things that are none", {dir.uri("notes.png"), dir.uri("folder.png"), dir.uri("pipe.png"),
                                             dir.uri("missing.png"), dir.uri("short.png"), dir.uri("a b%.jpg"),
                                             dir.uri("later.png")}, "a b%.jpg"},
      {"localhost names this machine", {"file://localhost" + (dir.path() / "later.png").string()}, "later.png"},
      {"no local files", {"https://example.com/a.png", "file://elsewhere" + (dir.path() / "later.png").string(),
                          "not a uri"}, std::nullopt},
      {"nothing copied", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<PastedImage> image = read_first_image_file(c.uris);
    // Ends the test on a mismatch, which makes it valid to dereference c.name once image is known
    // to hold a value.
    ASSERT_EQ(image.has_value(), c.name.has_value());
    if (!image) continue;
    EXPECT_EQ(image->name, *c.name);
    if (*c.name == "a b%.jpg") {
      EXPECT_EQ(image->mime_type, "image/jpeg");
      EXPECT_TRUE(image->bytes == photo);
    } else {
      EXPECT_EQ(image->mime_type, "image/png");
      EXPECT_EQ(image->bytes, kPngStart);
    }
  }
}

TEST(Paste, ScriptsCarryTheBytesInPiecesAndTheNameAsALiteral) {
  // Three bytes become four base64 characters, so one piece carries kScriptPiece / 4 * 3 bytes.
  // The sizes are a bare header, exactly one full piece, and two full pieces with five bytes over.
  for (std::size_t size : {std::size_t{16}, kScriptPiece / 4 * 3, kScriptPiece / 4 * 3 * 2 + 5}) {
    SCOPED_TRACE(size);
    const PastedImage image{"it's \"a\"\n\\b\xE2\x80\xA8.png", "image/png", pseudo_random(size, kPngStart)};
    const std::vector<std::string> scripts = paste_scripts(42, image);
    // Division rounded up: with n bytes to a piece, exactly n gives (2n - 1) / n = 1, not 2.
    const std::size_t pieces = (size + kScriptPiece / 4 * 3 - 1) / (kScriptPiece / 4 * 3);
    ASSERT_EQ(scripts.size(), pieces + 1);
    std::string joined;
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::string head = "window.__MORLA_PASTE__.piece(42,\"";
      ASSERT_EQ(scripts[i].rfind(head, 0), 0u);
      ASSERT_LE(scripts[i].size(), head.size() + kScriptPiece + 3);
      // Removes the call's opening and the three closing characters, a quote, a bracket and a
      // semicolon, leaving only base64.
      const std::string text = scripts[i].substr(head.size(), scripts[i].size() - head.size() - 3);
      gsize length = 0;
      guchar* decoded = g_base64_decode(text.c_str(), &length);
      joined.append(reinterpret_cast<char*>(decoded), length);
      g_free(decoded);
    }
    EXPECT_TRUE(joined == image.bytes);
    // The closing call comes after all pieces and carries the name and type. The line break and
    // U+2028 in the name must appear as escapes.
    EXPECT_EQ(scripts.back(),
              "window.__MORLA_PASTE__.done(42,\"it's \\\"a\\\"\\u000a\\\\b\\u2028.png\",\"image/png\");");
  }
}

TEST(Paste, StringLiteralsEscapeWhatWouldEndOrChangeThem) {
  EXPECT_EQ(js_string_literal(""), "\"\"");
  EXPECT_EQ(js_string_literal("plain ü · ²"), "\"plain ü · ²\"");
  EXPECT_EQ(js_string_literal("\"\\\r\t\x7F"), "\"\\\"\\\\\\u000d\\u0009\\u007f\"");
  // The literal is split before "b" because b is a hexadecimal digit and would otherwise be read
  // as part of the escape \xA8.
  EXPECT_EQ(js_string_literal("a\xE2\x80\xA8" "b\xE2\x80\xA9"), "\"a\\u2028b\\u2029\"");
  EXPECT_EQ(js_string_literal("</script>"), "\"</script>\"");
}

}  // namespace
}  // namespace morla::platform
