#include "platform/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/bridge_script.h"

namespace morla::platform {

namespace {

// Bodies are read in slices of at least this size, straight into the growing request text.
constexpr gsize kBodySlice = 1 << 20;

// A read-only stream over bytes in memory whose asynchronous reads complete at once, on the
// calling thread. WebKit reads a response in small slices; with GLib's default asynchronous read
// each slice would take a trip through the worker pool, which makes large replies crawl.
struct BytesStream {
  GInputStream parent;
  GBytes* bytes;
  gsize offset;
};
struct BytesStreamClass {
  GInputStreamClass parent_class;
};

GType bytes_stream_get_type();
G_DEFINE_TYPE(BytesStream, bytes_stream, G_TYPE_INPUT_STREAM)

gssize bytes_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  auto* self = reinterpret_cast<BytesStream*>(stream);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(self->bytes, &size));
  gsize n = std::min(count, size - self->offset);
  if (n > 0) std::memcpy(buffer, data + self->offset, n);
  self->offset += n;
  return static_cast<gssize>(n);
}

void bytes_stream_read_async(GInputStream* stream, void* buffer, gsize count, int,
                             GCancellable* cancellable, GAsyncReadyCallback callback,
                             gpointer user_data) {
  GTask* task = g_task_new(stream, cancellable, callback, user_data);
  g_task_return_int(task, bytes_stream_read(stream, buffer, count, cancellable, nullptr));
  g_object_unref(task);
}

gssize bytes_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean bytes_stream_close(GInputStream*, GCancellable*, GError**) { return TRUE; }

void bytes_stream_finalize(GObject* object) {
  g_bytes_unref(reinterpret_cast<BytesStream*>(object)->bytes);
  G_OBJECT_CLASS(bytes_stream_parent_class)->finalize(object);
}

void bytes_stream_class_init(BytesStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = bytes_stream_finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = bytes_stream_read;
  input->read_async = bytes_stream_read_async;
  input->read_finish = bytes_stream_read_finish;
  input->close_fn = bytes_stream_close;
}

void bytes_stream_init(BytesStream* self) {
  self->bytes = nullptr;
  self->offset = 0;
}

GInputStream* bytes_stream_new(GBytes* bytes) {
  auto* self = static_cast<BytesStream*>(g_object_new(bytes_stream_get_type(), nullptr));
  self->bytes = g_bytes_ref(bytes);
  return G_INPUT_STREAM(self);
}

GBytes* bytes_from_string(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void finish_with(WebKitURISchemeRequest* request, int status, const char* mime_type,
                 std::string body, const std::optional<std::string>& csp,
                 const char* reply_kind = nullptr) {
  const gint64 length = static_cast<gint64>(body.size());
  GBytes* bytes = bytes_from_string(std::move(body));
  GInputStream* stream = bytes_stream_new(bytes);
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
    if (reply_kind != nullptr) {
      soup_message_headers_append(headers, "Morla-Reply", reply_kind);
      soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Morla-Reply");
    }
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

// Replies from this size on are handed to the page through script calls instead of as the
// response body: WebKit moves a scheme response in 8 KiB slices, one message each, which takes
// seconds for the tens of megabytes of a byte list, while a script call carries a large piece
// at once.
constexpr std::size_t kStashThreshold = 1 << 20;

// Each script call carries at most this much of a reply, so that no single hand-over holds the
// main loop for long.
constexpr std::size_t kStashPiece = 512 << 10;

// The calls that append `json` to the page's reply stash under `id`, piece by piece, each piece
// as one JavaScript string literal.
std::vector<std::string> stash_scripts(std::uint64_t id, const std::string& json) {
  static const char kHex[] = "0123456789abcdef";
  std::vector<std::string> scripts;
  std::size_t begin = 0;
  while (begin < json.size()) {
    std::size_t end = std::min(json.size(), begin + kStashPiece);
    // Never split a UTF-8 sequence.
    while (end < json.size() && end > begin + 1 &&
           (static_cast<unsigned char>(json[end]) & 0xC0) == 0x80) {
      --end;
    }
    std::string out;
    out.reserve(end - begin + (end - begin) / 16 + 64);
    out += "window.__MORLA_STASH__(" + std::to_string(id) + ",\"";
    for (std::size_t i = begin; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(json[i]);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if (c == 0xE2 && i + 2 < end && static_cast<unsigned char>(json[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(json[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
        // Line and paragraph separators end a string literal in older engines.
        out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += "\");";
    scripts.push_back(std::move(out));
    begin = end;
  }
  return scripts;
}

std::atomic<std::uint64_t> g_next_stash{1};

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
    std::string part;    // "{upload}/{index}" for a piece of a large argument text
    std::string pieces;  // "{upload}:{count}" for the command whose arguments came in pieces
    std::map<std::size_t, std::string> parts = {};  // those pieces, joined off the main loop
  };

  // Pieces of large argument texts, by upload and index, until their command arrives.
  std::map<std::string, std::map<std::size_t, std::string>> uploads;

  // Keeps one piece; answers its request at once.
  void keep_piece(const std::string& part, std::string body, WebKitURISchemeRequest* request) {
    std::size_t slash = part.find('/');
    std::size_t index = 0;
    bool valid = slash != std::string::npos && slash > 0 && slash + 1 < part.size();
    if (valid) {
      for (std::size_t i = slash + 1; i < part.size() && valid; ++i) {
        valid = part[i] >= '0' && part[i] <= '9' && index < (std::size_t{1} << 40);
        index = index * 10 + static_cast<std::size_t>(part[i] - '0');
      }
    }
    if (!valid) {
      finish_with(request, 400, "text/plain;charset=utf-8", "Malformed piece", std::nullopt);
      return;
    }
    uploads[part.substr(0, slash)][index] = std::move(body);
    finish_with(request, 200, "application/json", "null", std::nullopt);
  }

  // Takes the pieces named by "{upload}:{count}" out of the store, all of them or none.
  Result<std::map<std::size_t, std::string>> take_pieces(const std::string& spec) {
    std::size_t colon = spec.rfind(':');
    if (colon == std::string::npos) return fail("Malformed upload");
    auto it = uploads.find(spec.substr(0, colon));
    if (it == uploads.end()) return fail("The command's arguments did not arrive");
    std::map<std::size_t, std::string> parts = std::move(it->second);
    uploads.erase(it);
    std::size_t count = 0;
    for (char c : spec.substr(colon + 1)) {
      if (c < '0' || c > '9' || count > (std::size_t{1} << 40)) return fail("Malformed upload");
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (parts.size() != count || (count > 0 && parts.rbegin()->first != count - 1)) {
      return fail("The command's arguments arrived incomplete");
    }
    return parts;
  }

  static std::string join(std::map<std::size_t, std::string>& parts) {
    std::size_t total = 0;
    for (const auto& [index, text] : parts) total += text.size();
    std::string joined;
    joined.reserve(total);
    for (auto& [index, text] : parts) {
      joined += text;
      std::string().swap(text);
    }
    return joined;
  }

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
    // A piece of a large argument text: ".part/{upload}/{index}". Command names travel
    // escaped, so a "/" in the path can only come from this form.
    std::string part;
    if (path != nullptr && std::strncmp(path, "/.part/", 7) == 0) {
      part = path + 7;
      name.clear();
    }
    // The last request of a pieced upload names its pieces: "?parts={upload}:{count}".
    std::string pieces;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
      if (const char* query = std::strstr(uri, "?parts=")) pieces = query + 7;
    }

    WebKitWebView* sender = webkit_uri_scheme_request_get_web_view(request);
    std::string label = (sender != nullptr && sender == self->view) ? self->config.window.label : "";
    // The origin of the document that sent the request; WebKit sets it on every fetch.
    bool local = false;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      const char* origin = soup_message_headers_get_one(headers, "Origin");
      local = origin != nullptr && std::strcmp(origin, kPageOrigin) == 0;
    }

    if (label.empty() || !local) {
      // Pieces are kept only for the window's own page.
      if (!part.empty() || !pieces.empty()) {
        finish_with(request, 403, "text/plain;charset=utf-8", "Not accepted from this page",
                    std::nullopt);
        return;
      }
    }
    auto* call = new PendingCall{self, request, webkit_uri_scheme_request_get_http_body(request),
                                 std::move(name), {}, std::move(label), local,
                                 std::move(part), std::move(pieces)};
    g_object_ref(request);
    if (!call->pieces.empty()) {
      auto parts = self->take_pieces(call->pieces);
      if (!parts) {
        finish_with(request, 400, "text/plain;charset=utf-8", parts.error(), std::nullopt);
        if (call->input != nullptr) g_object_unref(call->input);
        g_object_unref(request);
        delete call;
        return;
      }
      call->parts = std::move(parts).value();
    }
    if (call->input == nullptr && call->parts.empty()) {
      deliver(call);
      return;
    }
    read_more(call);
  }

  // Reads the whole body on a worker thread, so that the main loop never copies it.
  static void read_more(PendingCall* call) {
    GTask* task = g_task_new(nullptr, nullptr, on_body_read, call);
    g_task_set_task_data(task, call, nullptr);
    g_task_run_in_thread(task, read_body_in_thread);
    g_object_unref(task);
  }

  static void read_body_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* call = static_cast<PendingCall*>(data);
    if (!call->parts.empty()) {
      // A pieced upload: the command's own request carries no body.
      call->body = join(call->parts);
      call->parts.clear();
      g_task_return_boolean(task, TRUE);
      return;
    }
    std::string& body = call->body;
    gsize filled = 0;
    while (true) {
      if (body.size() - filled < kBodySlice) body.resize(std::max(body.size() * 2, filled + kBodySlice));
      GError* error = nullptr;
      gssize n = g_input_stream_read(call->input, body.data() + filled, body.size() - filled,
                                     nullptr, &error);
      if (n < 0) {
        g_task_return_error(task, error);
        return;
      }
      if (n == 0) break;
      filled += static_cast<gsize>(n);
    }
    body.resize(filled);
    g_task_return_boolean(task, TRUE);
  }

  static void on_body_read(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    GError* error = nullptr;
    if (!g_task_propagate_boolean(G_TASK(result), &error)) {
      std::string text = std::string("Could not read the command's arguments: ") +
                         (error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
      finish_with(call->request, 400, "text/plain;charset=utf-8", std::move(text), std::nullopt);
      g_object_unref(call->input);
      g_object_unref(call->request);
      delete call;
      return;
    }
    deliver(call);
  }

  struct Slot {
    explicit Slot(WebKitURISchemeRequest* r) : request(r) {}
    WebKitURISchemeRequest* request;
    std::atomic<bool> answered{false};
    ~Slot() { g_object_unref(request); }
  };

  // A large reply on its way into the page's stash.
  struct Handover {
    std::shared_ptr<Slot> slot;
    std::vector<std::string> pieces;
    std::uint64_t id = 0;
    std::size_t next = 0;     // piece to send next
    std::size_t pending = 0;  // pieces sent and not yet confirmed
    bool failed = false;
  };

  // Sends the pieces of a large reply one main-loop turn apart, without waiting for each to be
  // confirmed; once the page has confirmed every piece, answers the request with the stash
  // entry's number.
  static void stash_reply(std::shared_ptr<Handover> h) {
    if (h->failed) return;
    if (h->next == h->pieces.size()) {
      if (h->pending == 0) {
        finish_with(h->slot->request, 200, "text/plain", std::to_string(h->id), std::nullopt,
                    "stashed");
      }
      return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(h->slot->request);
    if (view == nullptr) {
      h->failed = true;
      finish_with(h->slot->request, 400, "text/plain;charset=utf-8", "The page has gone",
                  std::nullopt);
      return;
    }
    std::string piece = std::move(h->pieces[h->next++]);
    ++h->pending;
    webkit_web_view_evaluate_javascript(
        view, piece.data(), static_cast<gssize>(piece.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Handover>> boxed(static_cast<std::shared_ptr<Handover>*>(data));
          std::shared_ptr<Handover> h = *boxed;
          --h->pending;
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) {
            std::string text =
                std::string("The reply could not be handed to the page: ") + error->message;
            g_error_free(error);
            if (!h->failed) {
              h->failed = true;
              finish_with(h->slot->request, 400, "text/plain;charset=utf-8", std::move(text),
                          std::nullopt);
            }
            return;
          }
          if (h->next == h->pieces.size()) stash_reply(h);
        },
        new std::shared_ptr<Handover>(h));
    if (h->next < h->pieces.size()) {
      auto* again = new std::shared_ptr<Handover>(h);
      g_idle_add_full(
          G_PRIORITY_DEFAULT_IDLE,
          [](gpointer data) -> gboolean {
            stash_reply(*static_cast<std::shared_ptr<Handover>*>(data));
            return G_SOURCE_REMOVE;
          },
          again, [](gpointer data) { delete static_cast<std::shared_ptr<Handover>*>(data); });
    }
  }

  static void deliver(PendingCall* pending) {
    std::unique_ptr<PendingCall> call(pending);
    if (call->input != nullptr) g_object_unref(call->input);
    WebKitURISchemeRequest* request = call->request;  // owned by the reply from here on
    if (!call->part.empty()) {
      call->shell->keep_piece(call->part, std::move(call->body), request);
      g_object_unref(request);
      return;
    }

    auto slot = std::make_shared<Slot>(request);
    BridgeCall bridge_call{std::move(call->name), std::move(call->body), std::move(call->label),
                           call->local_origin, nullptr};
    bridge_call.reply = [slot](Result<std::string> outcome) {
      if (slot->answered.exchange(true)) return;
      if (outcome.ok() && outcome.value().size() >= kStashThreshold) {
        // Prepared on the replying thread; the main loop only hands it over.
        const std::uint64_t id = g_next_stash++;
        auto handover = std::make_shared<Handover>();
        handover->slot = slot;
        handover->pieces = stash_scripts(id, outcome.value());
        handover->id = id;
        outcome = std::string();
        run_on_main_loop([handover] { stash_reply(handover); });
        return;
      }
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

  // A page that goes away leaves its unfinished uploads behind.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) static_cast<Impl*>(data)->uploads.clear();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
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
  g_signal_connect(s.view, "load-changed", G_CALLBACK(Impl::on_load_changed), &s);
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
