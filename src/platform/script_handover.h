// Large data handed from the native side to the window's page in script calls: WebKit moves a
// scheme response in 8 KiB slices, one message each, which takes seconds for tens of megabytes,
// while a script call carries a large piece at once. The data is cut into pieces of at most
// 512 KiB, each passed as one JavaScript string literal, and the calls go out one main-loop turn
// apart, so that no single hand-over holds the window up.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morla::platform {

// Each piece of a hand-over carries at most this much text.
inline constexpr std::size_t kScriptPiece = 512 << 10;

// `text` as a double-quoted JavaScript string literal: quotes, backslashes, control characters
// and the line and paragraph separators escaped, other UTF-8 kept as it is.
std::string js_string_literal(std::string_view text);

// The script calls `head` + literal + ");" that pass `text` piece by piece; a piece never splits
// a UTF-8 sequence. For `head` "f(7," the calls are f(7,"...") with consecutive pieces.
std::vector<std::string> piece_calls(std::string_view head, std::string_view text);

// Runs `scripts` in the page of the view that `view` gives (nullptr: the page has gone), each
// sent one main-loop turn after the other, then calls `done` (when given) once: with ok after the
// page has run every one, or with the first failure ("The page has gone", or "The reply could
// not be handed to the page: {}" with the engine's text). With `in_flight` above 0 no more than
// that many scripts wait to be run at once, so that a page busy with each piece still gets turns
// of its own between them; 0 sends without waiting. Call on the main loop; `done` runs there too.
void hand_over_scripts(std::function<WebKitWebView*()> view, std::vector<std::string> scripts,
                       std::function<void(Status)> done, std::size_t in_flight = 0);

}  // namespace morla::platform
