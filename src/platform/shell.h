// The desktop shell: one GTK 3 window holding one WebKitGTK web view, the page served from the
// program's own embedded files, and the command bridge between the page and the native side.
//
// Page side of the bridge
// -----------------------
// A script injected at document start (before any script of the page) defines
//
//     window.__MORLA__.invoke(name, args) -> Promise
//
// `name` is a command name ("get_models", or a service command such as "plugin:dialog|open");
// `args` is one plain object (omitted means {}), sent as its JSON text. The promise resolves with
// the command's JSON result (parsed) and rejects with the error text, a string, exactly as the
// native side wrote it. Byte payloads travel as JSON arrays of numbers 0..255.
//
// Each call is one fetch POST to ipc://localhost/{name} whose body is the JSON text. A
// success is answered with status 200 and the JSON text of the result; a failure with status
// 400 and the error text as plain text. The native side reads the body on a worker thread and
// answers later, from the main loop, whatever thread produced the reply.
//
// Large texts are cut so that no single message holds up the window: an argument text over
// 2 MiB goes first as pieces (POST ipc://localhost/.part/{upload}/{index}), then the command
// itself names them (POST ipc://localhost/{name}?parts={upload}:{count}, empty body); a reply
// of 1 MiB or more is handed to the page in 512 KiB script calls before its request is answered
// with the stash number and the response header "Morla-Reply: stashed". Pieces wait for their
// command at most five minutes after the last piece of their upload, and all that wait together
// hold at most 2 GiB: a piece past that is refused (status 413), and its text is the call's
// error (upload_pieces.h).
//
// An exception in the native side's handling of a request answers it with status 500 and a
// short text, for a command "Command {name} failed with an internal error: {description}"; the
// program goes on.
//
// Ctrl+V in the web view is read by the shell: an image, or a copied image file, on the clipboard
// reaches the page as a paste event carrying the file (paste.h); anything else gets the web
// view's ordinary paste.
//
// The same script intercepts clicks on links that would open a new window (target="_blank", or
// Control or Shift held) with an http, https, mailto or tel address and hands the address to
// "plugin:opener|open_url" instead of following it inside the window.
//
// Page files are served under app://localhost/ by an asset callback; HTML responses carry the
// content security policy that the callback returns as the "Content-Security-Policy" header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace morla::platform {

// The page's own origin and the command endpoint that its script talks to.
inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kPageOrigin = "app://localhost";
inline constexpr const char* kIpcScheme = "ipc";

struct WindowSpec {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;   // 0: no minimum
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
};

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct IconPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// One answer of the asset callback.
struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::string body;
  std::optional<std::string> content_security_policy;
};

using AssetHandler = std::function<AssetResponse(const std::string& request_path)>;

using BridgeReply = std::function<void(Result<std::string> json_or_error)>;

// One command request from a page, as the bridge hands it to the command handler.
struct BridgeCall {
  std::string name;            // as sent, unchanged
  std::string body;            // the JSON text of the argument object, untouched
  std::string window_label;    // label of the window whose web view sent it
  bool local_origin = false;   // sent by content of the application's own origin
  BridgeReply reply;           // call once, from any thread
};

using CommandHandler = std::function<void(BridgeCall call)>;

struct ShellConfig {
  std::string application_id;        // reverse-DNS; the desktop matches it to the .desktop file
  std::string application_name;      // shown by the desktop for the process
  std::string application_version;
  std::string data_directory;        // web storage persists here; empty: the engine's default
  WindowSpec window;
  IconPixels window_icon;
  AssetHandler assets;
  CommandHandler commands;
  // Test builds only: accept a WebDriver automation session and hand it the one web view.
  bool automation = false;
};

class Shell {
 public:
  // Initialises the toolkit and the web context: the page scheme, the command endpoint and the
  // injected bridge. Fails when there is no display to open.
  static Result<std::unique_ptr<Shell>> build(ShellConfig config);

  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the window and runs the main loop until the window is closed. An error means the
  // window could not be created; the loop has then stopped.
  Status run();

  // The toplevel window, once run() has created it (parent of the native dialogs).
  void* native_window() const;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `fn` on the main loop's thread: at once when called there, otherwise soon after.
void run_on_main_loop(std::function<void()> fn);

}  // namespace morla::platform
