// The page's own origin: app://localhost/{path} is answered by the shell's asset callback, and
// HTML answers carry the content security policy the callback returns as a response header.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/shell.h"

namespace morla::platform {

// Serves the app scheme of `context` from `assets`, which must outlive the context.
void register_asset_scheme(WebKitWebContext* context, const AssetHandler* assets);

}  // namespace morla::platform
