#include "platform/command_bridge.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/scheme_response.h"
#include "platform/script_handover.h"

namespace morla::platform {

namespace {

// Bodies are read in slices of at least this size, straight into the growing request text.
constexpr gsize kBodySlice = 1 << 20;

// Replies from this size on are handed to the page through script calls (script_handover.h)
// instead of as the response body.
constexpr std::size_t kStashThreshold = 1 << 20;

std::atomic<std::uint64_t> g_next_stash{1};

}  // namespace

struct CommandBridge::Impl {
  struct PendingCall {
    CommandBridge* bridge;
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

  // Keeps one piece; answers its request at once.
  static void keep_piece(CommandBridge& bridge, const std::string& part, std::string body,
                         WebKitURISchemeRequest* request) {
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
    bridge.uploads_[part.substr(0, slash)][index] = std::move(body);
    finish_with(request, 200, "application/json", "null", std::nullopt);
  }

  // Takes the pieces named by "{upload}:{count}" out of the store, all of them or none.
  static Result<std::map<std::size_t, std::string>> take_pieces(CommandBridge& bridge,
                                                                const std::string& spec) {
    std::size_t colon = spec.rfind(':');
    if (colon == std::string::npos) return fail("Malformed upload");
    auto it = bridge.uploads_.find(spec.substr(0, colon));
    if (it == bridge.uploads_.end()) return fail("The command's arguments did not arrive");
    std::map<std::size_t, std::string> parts = std::move(it->second);
    bridge.uploads_.erase(it);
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
    auto* self = static_cast<CommandBridge*>(data);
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
    std::string label = (sender != nullptr && sender == self->view_) ? self->window_label_ : "";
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
      auto parts = take_pieces(*self, call->pieces);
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

  // Hands a large reply to the page's stash; once the page holds all of it, answers the request
  // with the stash entry's number.
  static void stash_reply(const std::shared_ptr<Slot>& slot, std::uint64_t id,
                          std::vector<std::string> pieces) {
    hand_over_scripts(
        [slot] { return webkit_uri_scheme_request_get_web_view(slot->request); }, std::move(pieces),
        [slot, id](Status handed) {
          if (handed) {
            finish_with(slot->request, 200, "text/plain", std::to_string(id), std::nullopt, "stashed");
          } else {
            finish_with(slot->request, 400, "text/plain;charset=utf-8", handed.error(), std::nullopt);
          }
        });
  }

  static void deliver(PendingCall* pending) {
    std::unique_ptr<PendingCall> call(pending);
    if (call->input != nullptr) g_object_unref(call->input);
    WebKitURISchemeRequest* request = call->request;  // owned by the reply from here on
    if (!call->part.empty()) {
      keep_piece(*call->bridge, call->part, std::move(call->body), request);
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
        auto pieces = std::make_shared<std::vector<std::string>>(
            piece_calls("window.__MORLA_STASH__(" + std::to_string(id) + ",", outcome.value()));
        outcome = std::string();
        run_on_main_loop([slot, id, pieces] { stash_reply(slot, id, std::move(*pieces)); });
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
    call->bridge->commands_(std::move(bridge_call));
  }

};

void CommandBridge::register_on(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, Impl::on_ipc_request, this, nullptr);
}

}  // namespace morla::platform
