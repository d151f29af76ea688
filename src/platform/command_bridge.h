// The command endpoint of the window's page: each POST to ipc://localhost/{name} is one command
// request, handed to the shell's command handler with the window label and origin of its sender
// and answered once, from the main loop, with the handler's JSON text or error text. The page
// side of this protocol (pieced uploads, stashed replies) is described in shell.h.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "platform/shell.h"
#include "platform/upload_pieces.h"

namespace morla::platform {

class CommandBridge {
 public:
  CommandBridge(CommandHandler commands, std::string window_label);
  ~CommandBridge();
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // Serves the ipc scheme of `context`; this bridge must outlive the context.
  void register_on(WebKitWebContext* context);

  // The window's web view: only its page may send commands under the window's label.
  void set_view(WebKitWebView* view) { view_ = view; }

  // A page that goes away leaves its unfinished uploads behind.
  void forget_uploads();

  struct Impl;

 private:
  friend struct Impl;
  CommandHandler commands_;
  std::string window_label_;
  WebKitWebView* view_ = nullptr;
  // Pieces of large argument texts, until their command claims them.
  UploadPieces uploads_;
  // The main-loop source that drops idle uploads while any are held; 0 when there is none.
  unsigned sweep_ = 0;
};

}  // namespace morla::platform
