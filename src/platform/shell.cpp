// The window: the toolkit and web context set up from the shell's configuration, one GTK
// window holding the web view of the page, the injected bridge script, the navigation policy
// that keeps the window on its own page, and automation sessions in test builds.
#include "platform/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/guard.h"
#include "platform/asset_scheme.h"
#include "platform/bridge_script.h"
#include "platform/command_bridge.h"
#include "platform/paste.h"

namespace morla::platform {

struct Shell::Impl {
  ShellConfig config;
  std::unique_ptr<CommandBridge> bridge;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  ~Impl() {
    if (content != nullptr) g_object_unref(content);
    if (context != nullptr) g_object_unref(context);
  }

  // No exception may unwind into the toolkit: every signal callback below that does more than
  // read a field runs its work through `guarded`.

  // ---- automation (test builds) -----------------------------------------------------------
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    guarded("the automation session callback", [&] {
      auto* self = static_cast<Impl*>(data);
      WebKitApplicationInfo* info = webkit_application_info_new();
      webkit_application_info_set_name(info, self->config.application_name.c_str());
      webkit_application_info_set_version(info, 0, 1, 0);
      webkit_automation_session_set_application_info(session, info);
      webkit_application_info_unref(info);
      g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
    });
  }

  // A page that goes away leaves its unfinished uploads behind.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    guarded("the page load callback", [&] {
      if (event == WEBKIT_LOAD_STARTED) static_cast<Impl*>(data)->bridge->forget_uploads();
    });
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Should the decision itself fail, the navigation is refused: the window keeps its page.
    return guarded(
        "the navigation policy callback", [&]() -> gboolean { return decide_policy(decision, type); },
        [decision](const char*) -> gboolean {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        });
  }

  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // A new window is never opened for the page; links meant for one go to the desktop's
    // handler through the injected script.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The window shows the application's own page only. Without this, a file dropped where
    // the page takes no drop would replace the page (and the user's work) with that file.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string own = std::string(kPageOrigin) + "/";
      if (uri != nullptr && std::strncmp(uri, own.c_str(), own.size()) != 0 &&
          std::strncmp(uri, "about:", 6) != 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }
};

void run_on_main_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guarded("a call on the main loop", *static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

void* Shell::native_window() const { return impl_->window; }

Result<std::unique_ptr<Shell>> Shell::build(ShellConfig config) {
  if (!config.assets || !config.commands) return fail("the shell needs an asset and a command handler");
  // Set before the toolkit starts: it names the window class and the Wayland application id.
  if (!config.application_id.empty()) g_set_prgname(config.application_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("cannot open the display") +
                (display != nullptr ? std::string(" ") + display : std::string()));
  }
  g_set_application_name(config.application_name.c_str());

  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);

  WebKitWebsiteDataManager* data = nullptr;
  if (!impl->config.data_directory.empty()) {
    std::string cache = impl->config.data_directory + "/cache";
    data = webkit_website_data_manager_new("base-data-directory",
                                           impl->config.data_directory.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    impl->context = webkit_web_context_new();
  }
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  register_asset_scheme(impl->context, &impl->config.assets);
  impl->bridge = std::make_unique<CommandBridge>(impl->config.commands, impl->config.window.label);
  impl->bridge->register_on(impl->context);

  impl->content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(impl->content, bridge);
  webkit_user_script_unref(bridge);

  if (impl->config.automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(Impl::on_automation_started),
                     impl.get());
  }
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

Status Shell::run() {
  Impl& s = *impl_;
  const WindowSpec& spec = s.config.window;
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (s.window == nullptr) return fail("the window could not be created");
  GtkWindow* window = GTK_WINDOW(s.window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_decorated(window, spec.decorations);
  if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  const IconPixels& icon = s.config.window_icon;
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<size_t>(icon.width) * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 icon.width, icon.height, icon.width * 4, nullptr,
                                                 nullptr);
    gtk_window_set_icon(window, pixbuf);  // keeps its own reference; the pixels outlive the window
    g_object_unref(pixbuf);
  }

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context,
                                        "user-content-manager", s.content,
                                        "is-controlled-by-automation", s.config.automation ? TRUE : FALSE,
                                        nullptr));
  if (s.view == nullptr) {
    gtk_widget_destroy(s.window);
    s.window = nullptr;
    return fail("the web view could not be created");
  }
  s.bridge->set_view(s.view);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), nullptr);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(Impl::on_load_changed), &s);
  handle_paste_keys(s.view);
  // The page (or an automation session) asked to close its view: close the window with it.
  g_signal_connect_swapped(s.view, "close", G_CALLBACK(gtk_widget_destroy), s.window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  std::string url = std::string(kPageOrigin) + "/" + spec.url;
  webkit_web_view_load_uri(s.view, url.c_str());
  gtk_widget_show_all(s.window);
  gtk_widget_grab_focus(GTK_WIDGET(s.view));
  gtk_main();
  return ok_status();
}

}  // namespace morla::platform
