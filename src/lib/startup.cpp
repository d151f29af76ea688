#include "lib/startup.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/access_policy.h"
#include "lib/app_context.h"
#include "lib/assets.h"
#include "lib/command.h"
#include "models/app_paths.h"
#include "platform/dialogs.h"
#include "platform/shell.h"

namespace morla {

namespace {

using nlohmann::json;

constexpr int kFailureStatus = 101;

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Work still running on other threads is abandoned where it stands.
  ::_exit(status);
}

[[noreturn]] void fail_startup(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  end_process(kFailureStatus);
}

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> string_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_member(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

platform::FileDialogOptions dialog_options(const json& args) {
  const json options = args.is_object() && args.contains("options") ? args["options"] : json::object();
  platform::FileDialogOptions out;
  out.title = string_member(options, "title");
  out.default_path = string_member(options, "defaultPath");
  out.directory = bool_member(options, "directory");
  out.multiple = bool_member(options, "multiple");
  if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const json& f : options["filters"]) {
      platform::FileFilter filter;
      filter.name = string_member(f, "name").value_or("");
      if (f.is_object() && f.contains("extensions") && f["extensions"].is_array()) {
        for (const json& e : f["extensions"]) {
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        }
      }
      if (!filter.extensions.empty()) out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

#ifdef MORLA_TEST_BUILD
// Test builds only: the command named by MORLA_TEST_FAILING_COMMAND fails in its handler as it
// would when memory is refused, so that tests can see the bridge answer it.
void fail_if_asked(const std::string& command) {
  const char* failing = std::getenv("MORLA_TEST_FAILING_COMMAND");
  if (failing != nullptr && command == failing) throw std::bad_alloc();
}

// Test builds only: the first answer with a result of the command named by
// MORLA_TEST_FAILING_REPLY cannot be sent, as when the bridge is refused the memory for the
// pieces of a large reply: it throws std::bad_alloc and leaves the call open. Later answers,
// and later calls, go through.
void fail_reply_if_asked(platform::BridgeCall& call) {
  const char* failing = std::getenv("MORLA_TEST_FAILING_REPLY");
  if (failing == nullptr || call.name != failing) return;
  static std::atomic<bool> failed{false};
  call.reply = [reply = std::move(call.reply)](Result<std::string> outcome) {
    if (outcome.ok() && !failed.exchange(true)) throw std::bad_alloc();
    reply(std::move(outcome));
  };
}
#else
void fail_if_asked(const std::string&) {}
void fail_reply_if_asked(platform::BridgeCall&) {}
#endif

// The services the page may reach through "plugin:{service}|{command}" once the access policy
// has let the command through.
struct Services {
  const ApplicationContext* context = nullptr;
  platform::Shell* shell = nullptr;
  AppPaths paths;

  void handle(platform::BridgeCall call) {
    fail_if_asked(call.name);
    fail_reply_if_asked(call);
    const CommandOrigin origin{call.window_label, call.window_label, call.local_origin};
    if (Status allowed = context->access_policy.check(call.name, origin); !allowed) {
      call.reply(fail(allowed.error()));
      return;
    }
    ServiceCommand target;
    if (!split_service_command(call.name, &target)) {
      // One of the program's own commands. Task commands' bodies go on untouched: the
      // dispatcher reads them on the task's thread.
      command_dispatcher(CommandRequest{std::move(call.name), std::move(call.body), paths,
                                        std::move(call.reply)});
      return;
    }
    json args = json::parse(call.body, nullptr, false);
    if (args.is_discarded()) {
      call.reply(fail("invalid args for command " + call.name + ": the arguments are not JSON"));
      return;
    }
    serve(target, args, std::move(call));
  }

  void serve(const ServiceCommand& target, const json& args, platform::BridgeCall call) {
    const std::string& s = target.service;
    const std::string& c = target.command;
    platform::BridgeReply reply = std::move(call.reply);
    void* parent = shell != nullptr ? shell->native_window() : nullptr;

    if (s == "dialog" && (c == "open" || c == "save")) {
      platform::FileDialogOptions options = dialog_options(args);
      bool many = c == "open" && options.multiple;
      auto answer = [reply, many](std::optional<std::vector<std::string>> paths) {
        if (!paths || paths->empty()) return reply(std::string("null"));
        if (many) return reply(json_text(json(*paths)));
        reply(json_text(json(paths->front())));
      };
      if (c == "open") {
        platform::show_open_dialog(parent, options, std::move(answer));
      } else {
        platform::show_save_dialog(parent, options, std::move(answer));
      }
      return;
    }
    if (s == "dialog" && c == "message") {
      std::string kind = string_member(args, "kind").value_or("info");
      platform::show_message_dialog(
          parent, string_member(args, "title").value_or(context->config.product_name),
          string_member(args, "message").value_or(""),
          kind == "error" ? platform::MessageKind::error
          : kind == "warning" ? platform::MessageKind::warning
                              : platform::MessageKind::info,
          string_member(args, "okButtonLabel"),
          [reply](bool confirmed) { reply(std::string(confirmed ? "true" : "false")); });
      return;
    }
    if (s == "fs") {
      // Every file-system command names a path, and the scope admits none.
      std::string path = string_member(args, "path").value_or("");
      if (path.empty() || !context->access_policy.scope_of("fs").permits("path", path)) {
        return reply(fail("forbidden path: " + path));
      }
      return reply(fail("Command " + call.name + " is not supported by this application"));
    }
    if (s == "opener" && c == "open_url") {
      std::string url = string_member(args, "url").value_or("");
      if (!context->access_policy.scope_of("opener").permits("url", url)) {
        return reply(fail("Not allowed to open url " + url));
      }
      std::string error;
      if (!platform::open_with_default_handler(url, &error)) {
        return reply(fail("Failed to open " + url + ": " + error));
      }
      return reply(std::string("null"));
    }
    if (s == "opener" && c == "reveal_item_in_dir") {
      std::string path = string_member(args, "path").value_or("");
      if (!context->access_policy.scope_of("opener").permits("path", path)) {
        return reply(fail("Not allowed to reveal " + path));
      }
    }
    if (s == "app" && c == "name") return reply(json_text(json(context->package_info.name)));
    if (s == "app" && c == "version") return reply(json_text(json(context->package_info.version.text())));
    if (s == "app" && c == "identifier") return reply(json_text(json(context->config.identifier)));
    if (s == "window" && c == "title") return reply(json_text(json(context->main_window().title)));
    reply(fail("Command " + call.name + " is not supported by this application"));
  }
};

platform::AssetResponse serve_page_file(const ApplicationContext& context, const std::string& path) {
  auto served = serve_asset(context.assets, context.config.security.content_security_policy, path);
  if (!served) return platform::AssetResponse{404, "text/plain", served.error(), std::nullopt};
  return platform::AssetResponse{200, std::move(served->mime_type), std::move(served->bytes),
                                 std::move(served->content_security_policy)};
}

#ifdef MORLA_TEST_BUILD
// Test builds accept a WebDriver session when the driver started the program.
bool automation_requested() { return std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr; }
#else
bool automation_requested() { return false; }
#endif

}  // namespace

void run() {
  // A file-size limit makes a write that passes it fail with "File too large", which the save
  // reports, instead of ending the process in the middle of it.
  ::signal(SIGXFSZ, SIG_IGN);

  // The shell's settings with the services and the command handler that the page reaches.
  auto services = std::make_shared<Services>();
  services->paths = resolve_app_paths();
  platform::ShellConfig builder;
  builder.commands = [services](platform::BridgeCall call) { services->handle(std::move(call)); };

  // The embedded page, and from it the application context, built on a thread of its own.
  auto built = build_context_on_own_thread(embedded_asset_table());
  if (!built) fail_startup(built.error());
  auto context = std::make_shared<ApplicationContext>(std::move(built).value());
  services->context = context.get();

  // The application: the window's settings, the page files and the shell.
  const WindowRecord& window = context->main_window();
  builder.application_id = context->config.identifier;
  builder.application_name = context->package_info.name;
  builder.application_version = context->package_info.version.text();
  if (services->paths.local_data_dir) builder.data_directory = services->paths.local_data_dir->string();
  builder.window = platform::WindowSpec{window.label,
                                        window.url,
                                        window.title,
                                        window.width,
                                        window.height,
                                        window.min_width.value_or(0),
                                        window.min_height.value_or(0),
                                        window.center,
                                        window.resizable,
                                        window.decorations};
  builder.window_icon = platform::IconPixels{context->default_window_icon.width,
                                             context->default_window_icon.height,
                                             context->default_window_icon.rgba};
  builder.assets = [context](const std::string& path) { return serve_page_file(*context, path); };
  builder.automation = automation_requested();

  auto shell = platform::Shell::build(std::move(builder));
  if (!shell) fail_startup("error while running Morla Background Removal: " + shell.error());
  services->shell = shell->get();

  // The event loop, until the window is closed.
  Status ran = (*shell)->run();
  if (!ran) fail_startup("Failed to setup app: " + ran.error());
  end_process(0);
}

}  // namespace morla
