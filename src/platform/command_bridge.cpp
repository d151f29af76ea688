#include "platform/command_bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/guard.h"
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

// How long the pieces of an upload are held after its last piece came without their command
// claiming them. A live page sends every piece of an upload at once and claims them as soon as
// the last one is acknowledged, a few main-loop turns later. Five minutes leave ample room for
// whatever holds a live page or the main loop up meanwhile (a save re-encoding a very large PNG,
// a machine that is swapping), and still give back soon what a page left behind.
constexpr auto kUploadIdle = std::chrono::minutes(5);
// While pieces are held, idle uploads are looked for this often.
constexpr guint kSweepSeconds = 30;

// The cap on the pieces held for all uploads together. The largest input the engine takes is
// bounded by its 768 MiB decoding allowance; as a byte list, at up to four characters a byte, such
// a file would make about 3 GiB of text, more than one string of the page's script engine can
// hold (2^31 - 1 characters). Any argument text a page can send therefore fits in 2 GiB.
constexpr std::size_t kUploadCap = std::size_t{2} << 30;

constexpr const char* kPlainText = "text/plain;charset=utf-8";

std::atomic<std::uint64_t> g_next_stash{1};

// The digits of `text` as a number, when it is one of at most 40 bits.
bool parse_count(std::string_view text, std::size_t* out) {
  std::size_t value = 0;
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9' || value >= (std::size_t{1} << 40)) return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  *out = value;
  return true;
}

}  // namespace

struct CommandBridge::Impl {
  // The answer to one request of the page: given once, on the main loop.
  struct Answer {
    explicit Answer(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    ~Answer() { g_object_unref(request); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    WebKitURISchemeRequest* request;
    std::string name;                  // the command's name; empty for a piece of an upload
    std::atomic<bool> replied{false};  // the handler's reply is on its way to the main loop
    bool finished = false;

    void finish(int status, const char* mime_type, std::string body, const char* reply_kind = nullptr) {
      if (finished) return;
      finish_with(request, status, mime_type, std::move(body), std::nullopt, reply_kind);
      finished = true;
    }
    void refuse(int status, std::string text) { finish(status, kPlainText, std::move(text)); }
    // The handling of the request ended by an exception described as `error`.
    void internal_error(const char* error) {
      refuse(500, name.empty() ? std::string("The command's arguments could not be received: ") + error
                               : command_failure_text(name, error));
    }
  };

  struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
  };

  struct PendingCall {
    CommandBridge* bridge;
    std::shared_ptr<Answer> answer;
    std::unique_ptr<GInputStream, Unref> input;  // the request's body
    std::string body;
    std::string label;
    bool local_origin;
    std::string part;  // "{upload}/{index}" for a piece of a large argument text
    std::vector<std::string> parts = {};  // the pieces of this command's arguments, joined off the main loop
  };

  // Runs one step of the request behind `answer` on the main loop; an exception ends the request
  // with an error answer.
  template <class Step>
  static void step(const char* where, Answer& answer, Step&& work) {
    guarded(where, work, [&answer](const char* error) { answer.internal_error(error); });
  }

  static gboolean on_sweep(gpointer data) {
    auto& bridge = *static_cast<CommandBridge*>(data);
    return guarded(
        "the upload sweep",
        [&]() -> gboolean {
          bridge.uploads_.drop_idle(UploadPieces::Clock::now());
          if (!bridge.uploads_.empty()) return G_SOURCE_CONTINUE;
          bridge.sweep_ = 0;
          return G_SOURCE_REMOVE;
        },
        [](const char*) -> gboolean { return G_SOURCE_CONTINUE; });
  }

  static void keep_piece(CommandBridge& bridge, const std::string& part, std::string body, Answer& answer) {
    const std::size_t slash = part.find('/');
    std::size_t index = 0;
    if (slash == std::string::npos || slash == 0 || !parse_count(std::string_view(part).substr(slash + 1), &index)) {
      return answer.refuse(400, "Malformed piece");
    }
    Status kept = bridge.uploads_.keep(part.substr(0, slash), index, std::move(body), UploadPieces::Clock::now());
    if (bridge.sweep_ == 0 && !bridge.uploads_.empty()) {
      bridge.sweep_ = g_timeout_add_seconds(kSweepSeconds, on_sweep, &bridge);
    }
    if (!kept) return answer.refuse(413, kept.error());
    answer.finish(200, "application/json", "null");
  }

  // The pieces named by "{upload}:{count}", taken out of the store: all of them or none.
  static Result<std::vector<std::string>> take_pieces(CommandBridge& bridge, const std::string& spec) {
    const std::size_t colon = spec.rfind(':');
    std::size_t count = 0;
    if (colon == std::string::npos || !parse_count(std::string_view(spec).substr(colon + 1), &count)) {
      return fail("Malformed upload");
    }
    return bridge.uploads_.take(spec.substr(0, colon), count);
  }

  static std::string join(std::vector<std::string>& parts) {
    std::size_t total = 0;
    for (const std::string& text : parts) total += text.size();
    std::string joined;
    joined.reserve(total);
    for (std::string& text : parts) {
      joined += text;
      std::string().swap(text);
    }
    return joined;
  }

  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    std::shared_ptr<Answer> answer;
    guarded(
        "the command request callback",
        [&] {
          answer = std::make_shared<Answer>(request);
          receive(*static_cast<CommandBridge*>(data), answer);
        },
        [&](const char* error) {
          if (answer) return answer->internal_error(error);
          finish_with(request, 500, kPlainText, std::string("The command could not be received: ") + error,
                      std::nullopt);
        });
  }

  static void receive(CommandBridge& bridge, const std::shared_ptr<Answer>& answer) {
    WebKitURISchemeRequest* request = answer->request;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::strcmp(method, "POST") != 0) {
      return answer->refuse(405, "Commands are sent with POST");
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A piece of a large argument text: ".part/{upload}/{index}". Command names travel
    // escaped, so a "/" in the path can only come from this form.
    std::string part;
    if (path != nullptr && std::strncmp(path, "/.part/", 7) == 0) {
      part = path + 7;
    } else {
      answer->name = unescape(path != nullptr && path[0] == '/' ? path + 1 : path);
    }
    // The last request of a pieced upload names its pieces: "?parts={upload}:{count}".
    std::string pieces;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
      if (const char* query = std::strstr(uri, "?parts=")) pieces = query + 7;
    }

    WebKitWebView* sender = webkit_uri_scheme_request_get_web_view(request);
    std::string label = (sender != nullptr && sender == bridge.view_) ? bridge.window_label_ : "";
    // The origin of the document that sent the request; WebKit sets it on every fetch.
    bool local = false;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      const char* origin = soup_message_headers_get_one(headers, "Origin");
      local = origin != nullptr && std::strcmp(origin, kPageOrigin) == 0;
    }
    // Pieces are kept only for the window's own page.
    if ((label.empty() || !local) && (!part.empty() || !pieces.empty())) {
      return answer->refuse(403, "Not accepted from this page");
    }

    std::unique_ptr<GInputStream, Unref> body(webkit_uri_scheme_request_get_http_body(request));
    std::unique_ptr<PendingCall> call(
        new PendingCall{&bridge, answer, std::move(body), {}, std::move(label), local, std::move(part)});
    if (!pieces.empty()) {
      auto parts = take_pieces(bridge, pieces);
      if (!parts) return answer->refuse(400, parts.error());
      call->parts = std::move(parts).value();
    }
    if (call->input == nullptr && call->parts.empty()) return deliver(std::move(call));
    read_more(std::move(call));
  }

  // Reads the whole body on a worker thread, so that the main loop never copies it.
  static void read_more(std::unique_ptr<PendingCall> call) {
    GTask* task = g_task_new(nullptr, nullptr, on_body_read, call.get());
    g_task_set_task_data(task, call.release(), nullptr);
    g_task_run_in_thread(task, read_body_in_thread);
    g_object_unref(task);
  }

  static void read_body_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto& call = *static_cast<PendingCall*>(data);
    guarded(
        "the command's argument reader", [&] { read_body(task, call); },
        [task](const char* error) { g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", error); });
  }

  static void read_body(GTask* task, PendingCall& call) {
    if (!call.parts.empty()) {
      // A pieced upload: the command's own request carries no body.
      call.body = join(call.parts);
      call.parts.clear();
      g_task_return_boolean(task, TRUE);
      return;
    }
    std::string& body = call.body;
    gsize filled = 0;
    while (true) {
      if (body.size() - filled < kBodySlice) body.resize(std::max(body.size() * 2, filled + kBodySlice));
      GError* error = nullptr;
      gssize n = g_input_stream_read(call.input.get(), body.data() + filled, body.size() - filled, nullptr, &error);
      if (n < 0) {
        g_task_return_error(task, error);
        return;
      }
      if (n == 0) break;
      filled += static_cast<gsize>(n);
    }
    body.resize(filled);
    // A piece may wait a while for its command: it keeps no more memory than its text.
    if (!call.part.empty()) body.shrink_to_fit();
    g_task_return_boolean(task, TRUE);
  }

  static void on_body_read(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    const std::shared_ptr<Answer> answer = call->answer;
    step("the command's argument callback", *answer, [&] {
      GError* error = nullptr;
      if (!g_task_propagate_boolean(G_TASK(result), &error)) {
        std::unique_ptr<GError, void (*)(GError*)> owned(error, g_error_free);
        return answer->refuse(400, std::string("Could not read the command's arguments: ") +
                                       (error != nullptr ? error->message : "unknown error"));
      }
      deliver(std::move(call));
    });
  }

  // Hands a large reply to the page's stash; once the page holds all of it, answers the request
  // with the stash entry's number.
  static void stash_reply(const std::shared_ptr<Answer>& answer, std::uint64_t id, std::vector<std::string> pieces) {
    hand_over_scripts(
        [answer] { return webkit_uri_scheme_request_get_web_view(answer->request); }, std::move(pieces),
        [answer, id](Status handed) {
          step("the command reply", *answer, [&] {
            if (!handed) return answer->refuse(400, handed.error());
            answer->finish(200, "text/plain", std::to_string(id), "stashed");
          });
        });
  }

  static void deliver(std::unique_ptr<PendingCall> call) {
    const std::shared_ptr<Answer> answer = call->answer;
    step("the command delivery", *answer, [&] {
      if (!call->part.empty()) return keep_piece(*call->bridge, call->part, std::move(call->body), *answer);
      BridgeCall bridge_call{answer->name, std::move(call->body), std::move(call->label), call->local_origin,
                             [answer](Result<std::string> outcome) { reply(answer, std::move(outcome)); }};
      CommandBridge& bridge = *call->bridge;
      call.reset();
      bridge.commands_(std::move(bridge_call));
    });
  }

  // The handler's reply, from any thread. A reply that cannot be sent on (memory refused) throws
  // and leaves the request to a later reply, such as the handler's report of that failure.
  static void reply(const std::shared_ptr<Answer>& answer, Result<std::string> outcome) {
    if (answer->replied.exchange(true)) return;
    try {
      if (outcome.ok() && outcome.value().size() >= kStashThreshold) {
        // Prepared on the replying thread; the main loop only hands it over.
        const std::uint64_t id = g_next_stash++;
        auto pieces = std::make_shared<std::vector<std::string>>(
            piece_calls("window.__MORLA_STASH__(" + std::to_string(id) + ",", outcome.value()));
        outcome = std::string();
        run_on_main_loop([answer, id, pieces] {
          step("the command reply", *answer, [&] { stash_reply(answer, id, std::move(*pieces)); });
        });
        return;
      }
      run_on_main_loop([answer, outcome = std::move(outcome)]() mutable {
        step("the command reply", *answer, [&] {
          if (!outcome.ok()) return answer->refuse(400, outcome.error());
          answer->finish(200, "application/json", std::move(outcome).value());
        });
      });
    } catch (...) {
      answer->replied = false;
      throw;
    }
  }
};

CommandBridge::CommandBridge(CommandHandler commands, std::string window_label)
    : commands_(std::move(commands)), window_label_(std::move(window_label)), uploads_(kUploadCap, kUploadIdle) {}

CommandBridge::~CommandBridge() {
  if (sweep_ != 0) g_source_remove(sweep_);
}

void CommandBridge::forget_uploads() {
  uploads_.clear();
  if (sweep_ != 0) g_source_remove(sweep_);
  sweep_ = 0;
}

void CommandBridge::register_on(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, Impl::on_ipc_request, this, nullptr);
}

}  // namespace morla::platform
