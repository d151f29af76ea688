// Answers to the window's own URI schemes (app:// page files, ipc:// commands). A response body
// is handed to WebKit as an in-memory stream whose reads complete at once; command answers carry
// the headers that let the page's origin read them.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace morla::platform {

// Answers `request` with `body`. `csp` becomes the Content-Security-Policy header; on the command
// scheme, `reply_kind` (when given) becomes the exposed header "Morla-Reply". Throws only when
// memory is refused, and then before the request is answered, so that it can still be answered.
void finish_with(WebKitURISchemeRequest* request, int status, const char* mime_type,
                 std::string body, const std::optional<std::string>& csp,
                 const char* reply_kind = nullptr);

// A percent-escaped URI part as plain text; invalid escapes are kept as sent.
std::string unescape(const char* text);

}  // namespace morla::platform
