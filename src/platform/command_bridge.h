// The command endpoint of the window's page: each POST to ipc://localhost/{name} is one command
// request, handed to the shell's command handler with the window label and origin of its sender
// and answered once, from the main loop, with the handler's JSON text or error text. The page
// side of this protocol (pieced uploads, stashed replies) is described in shell.h.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <map>
#include <string>

#include "platform/shell.h"

namespace morla::platform {

class CommandBridge {
 public:
  CommandBridge(CommandHandler commands, std::string window_label)
      : commands_(std::move(commands)), window_label_(std::move(window_label)) {}
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Serves the ipc scheme of `context`; this bridge must outlive the context.
  void register_on(WebKitWebContext* context);

  // The window's web view: only its page may send commands under the window's label.
  void set_view(WebKitWebView* view) { view_ = view; }

  // A page that goes away leaves its unfinished uploads behind.
  void forget_uploads() { uploads_.clear(); }

  struct Impl;

 private:
  friend struct Impl;
  CommandHandler commands_;
  std::string window_label_;
  WebKitWebView* view_ = nullptr;
  // Pieces of large argument texts, by upload and index, until their command arrives.
  std::map<std::string, std::map<std::size_t, std::string>> uploads_;
};

}  // namespace morla::platform
