// The application as it is built: identity, package information, the one window, the security
// settings with the content policy, the command access policy, the bundle icons, the window icon
// and the embedded page. All of it is constant data of the program; nothing is read at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "lib/access_policy.h"
#include "lib/assets.h"

namespace morla {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  // Strict "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros.
  static Result<SemanticVersion> parse(std::string_view text);
  std::string text() const;
};

struct DevServerUrl {
  std::string scheme;
  std::string host;
  int port = 0;

  static Result<DevServerUrl> parse(std::string_view text);
};

// The window record, with the settings the program chooses; everything else is the shell's default.
struct WindowRecord {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool center = false;
  bool create = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
};

struct SecuritySettings {
  std::string content_security_policy;
  std::optional<std::string> dev_content_security_policy;
  bool freeze_prototype = false;
  bool shell_may_modify_policy = true;  // nonces and script hashes are added when serving
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  std::vector<std::string> capabilities;  // empty: every capability of the build applies
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  std::vector<WindowRecord> windows;
  SecuritySettings security;
  bool global_script_api = false;
  bool macos_private_api = false;
  std::string frontend_dist;
  DevServerUrl dev_url;
  std::vector<std::string> bundle_icons;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ApplicationContext {
  AppConfig config;
  AssetTable assets;
  WindowIcon default_window_icon;
  std::optional<WindowIcon> app_icon;
  PackageInfo package_info;
  CommandAccessPolicy access_policy;
  std::vector<std::string> service_scripts;

  const WindowRecord& main_window() const { return config.windows.front(); }
};

// The content security policy as configured (before the script hash is added when serving).
extern const char* const kContentSecurityPolicy;

// The pixels of icons/32x32.png (32 x 32, RGBA), generated at build time.
std::span<const std::uint8_t> embedded_window_icon_rgba();

// Builds the whole context from constants and `assets`. Fails only when a constant does not
// parse, which is a fault of the program.
Result<ApplicationContext> build_application_context(AssetTable assets);

}  // namespace morla

namespace morla {

// Stack size of the thread that builds the context: 8 MiB.
inline constexpr std::size_t kContextThreadStack = 8u * 1024 * 1024;

// Runs build_application_context(assets) on a thread of its own with a stack of `stack_size`
// bytes, named for its role, and waits for it. A failure holds the whole start-up report: "unable
// to create thread with 8MiB stack: {}" alone when the system refuses the thread; when the thread
// ran and built nothing, its own failure, then a line saying that the generated application
// context failed during its creation.
Result<ApplicationContext> build_context_on_own_thread(AssetTable assets,
                                                       std::size_t stack_size = kContextThreadStack);

}  // namespace morla
