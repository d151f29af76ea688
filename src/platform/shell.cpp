#include "platform/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "platform/bridge_script.h"

namespace morla::platform {

namespace {

// Bodies are read in slices of this size, straight into the growing request text.
constexpr gsize kBodySlice = 1 << 20;

GBytes* bytes_from_string(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void finish_with(WebKitURISchemeRequest* request, int status, const char* mime_type,
                 std::string body, const std::optional<std::string>& csp) {
  const gint64 length = static_cast<gint64>(body.size());
  GBytes* bytes = bytes_from_string(std::move(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  if (std::strcmp(webkit_uri_scheme_request_get_scheme(request), kIpcScheme) == 0) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

std::string unescape(const char* text) {
  if (text == nullptr) return {};
  gchar* plain = g_uri_unescape_string(text, nullptr);
  if (plain == nullptr) return text;  // invalid escapes: keep the text as sent
  std::string out = plain;
  g_free(plain);
  return out;
}

}  // namespace

struct Shell::Impl {
  ShellConfig config;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  ~Impl() {
    if (content != nullptr) g_object_unref(content);
    if (context != nullptr) g_object_unref(context);
  }

  // ---- page files -------------------------------------------------------------------------
  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer = self->config.assets(path != nullptr ? path : "");
    finish_with(request, answer.status,
                answer.mime_type.empty() ? "application/octet-stream" : answer.mime_type.c_str(),
                std::move(answer.body), answer.content_security_policy);
  }

  // ---- command bridge ---------------------------------------------------------------------
  struct PendingCall {
    Impl* shell;
    WebKitURISchemeRequest* request;
    GInputStream* input;
    std::string name;
    std::string body;
    std::string label;
    bool local_origin;
    gsize filled = 0;
  };

  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::strcmp(method, "POST") != 0) {
      finish_with(request, 405, "text/plain;charset=utf-8", "Commands are sent with POST",
                  std::nullopt);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string name = unescape(path != nullptr && path[0] == '/' ? path + 1 : path);

    WebKitWebView* sender = webkit_uri_scheme_request_get_web_view(request);
    std::string label = (sender != nullptr && sender == self->view) ? self->config.window.label : "";
    // The origin of the document that sent the request; WebKit sets it on every fetch.
    bool local = false;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      const char* origin = soup_message_headers_get_one(headers, "Origin");
      local = origin != nullptr && std::strcmp(origin, kPageOrigin) == 0;
    }

    auto* call = new PendingCall{self, request, webkit_uri_scheme_request_get_http_body(request),
                                 std::move(name), {}, std::move(label), local};
    g_object_ref(request);
    if (call->input == nullptr) {
      deliver(call);
      return;
    }
    read_more(call);
  }

  static void read_more(PendingCall* call) {
    call->body.resize(call->filled + kBodySlice);
    g_input_stream_read_async(call->input, call->body.data() + call->filled, kBodySlice,
                              G_PRIORITY_DEFAULT, nullptr, on_body_read, call);
  }

  static void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    GError* error = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (n < 0) {
      std::string text = std::string("Could not read the command's arguments: ") +
                         (error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
      finish_with(call->request, 400, "text/plain;charset=utf-8", std::move(text), std::nullopt);
      g_object_unref(call->input);
      g_object_unref(call->request);
      delete call;
      return;
    }
    if (n > 0) {
      call->filled += static_cast<gsize>(n);
      read_more(call);
      return;
    }
    call->body.resize(call->filled);
    deliver(call);
  }

  static void deliver(PendingCall* pending) {
    std::unique_ptr<PendingCall> call(pending);
    if (call->input != nullptr) g_object_unref(call->input);
    WebKitURISchemeRequest* request = call->request;  // owned by the reply from here on

    struct Slot {
      WebKitURISchemeRequest* request;
      std::atomic<bool> answered{false};
      ~Slot() { g_object_unref(request); }
    };
    auto slot = std::make_shared<Slot>(request);
    BridgeCall bridge_call{std::move(call->name), std::move(call->body), std::move(call->label),
                           call->local_origin, nullptr};
    bridge_call.reply = [slot](Result<std::string> outcome) {
      if (slot->answered.exchange(true)) return;
      run_on_main_loop([slot, outcome = std::move(outcome)]() mutable {
        if (outcome.ok()) {
          finish_with(slot->request, 200, "application/json", std::move(outcome).value(),
                      std::nullopt);
        } else {
          finish_with(slot->request, 400, "text/plain;charset=utf-8", outcome.error(),
                      std::nullopt);
        }
      });
    };
    call->shell->config.commands(std::move(bridge_call));
  }

  // ---- automation (test builds) -----------------------------------------------------------
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config.application_name.c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), self);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // A new window is never opened for the page; links meant for one go to the desktop's
    // handler through the injected script.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
};

void run_on_main_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

void* Shell::native_window() const { return impl_->window; }

Result<std::unique_ptr<Shell>> Shell::build(ShellConfig config) {
  if (!config.assets || !config.commands) return fail("the shell needs an asset and a command handler");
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

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  webkit_web_context_register_uri_scheme(impl->context, kPageScheme, Impl::on_page_request,
                                         impl.get(), nullptr);
  webkit_web_context_register_uri_scheme(impl->context, kIpcScheme, Impl::on_ipc_request,
                                         impl.get(), nullptr);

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
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), nullptr);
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
