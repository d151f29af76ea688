// Ctrl+V in the window's web view. WebKitGTK hands the page no file for an image on the clipboard
// or for a copied image file, so the shell reads the clipboard itself and gives the page the
// image through the page's own paste handling:
//
// - Image data (the first offered of image/png, image/jpeg, image/webp) or, failing that, the
//   first of the copied files (text/uri-list) that is a local PNG, JPEG or WebP file is taken;
//   the format is told by the content, never by the offered type or the file name.
// - The bytes travel to the page in script calls one main-loop turn apart (script_handover.h)
//   and the injected script dispatches a paste event at the focused element whose clipboardData
//   holds one File: named after the copied file, or without a name for image data, and typed by
//   the content ("image/png", "image/jpeg" or "image/webp").
// - Anything else on the clipboard gets the web view's ordinary paste.
//
// Reading the clipboard and the file happens asynchronously; the window stays responsive.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morla::platform {

// Makes Ctrl+V in `view` paste through the shell.
void handle_paste_keys(WebKitWebView* view);

// An image for the page's paste handler.
struct PastedImage {
  std::string name;       // the copied file's name, as UTF-8; empty for image data
  std::string mime_type;  // by content
  std::string bytes;
};

// "image/png", "image/jpeg" or "image/webp" when `bytes` start like such a file, else empty.
std::string_view image_type_of(std::string_view bytes);

// The first of `uris` (as a text/uri-list holds them) that names a local regular file whose
// content is a PNG, JPEG or WebP image, read whole; nothing when none does. Blocking: call it off
// the main loop.
std::optional<PastedImage> read_first_image_file(const std::vector<std::string>& uris);

// The script calls that hand `image` to the page's paste handling as paste number `id`.
std::vector<std::string> paste_scripts(std::uint64_t id, const PastedImage& image);

}  // namespace morla::platform
