/*
 * Cuts text into JavaScript calls and runs a list of scripts in the page as a chain of main-loop
 * callbacks. One shared state object carries the queue and its counters; each waiting callback
 * owns a boxed shared pointer to it, so it lives until the last one has run. Sending a script
 * schedules the next, and each confirmation either ends the chain or schedules again, which
 * restarts a chain held back by the limit. The counters have no lock, so everything must stay on
 * the main loop.
 */
#include "platform/script_handover.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/guard.h"

namespace morla::platform {

namespace {

void append_literal_body(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // Line and paragraph separators end a string literal in older engines.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes of the separator.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

struct Handover {
  std::function<WebKitWebView*()> view;
  std::vector<std::string> scripts;
  std::function<void(Status)> done;
  std::size_t in_flight = 0;  // at most this many scripts unconfirmed at once; 0: no limit
  std::size_t next = 0;       // script to send next
  std::size_t pending = 0;    // scripts sent and not yet confirmed
  bool scheduled = false;     // a send is waiting for the next main-loop turn
  bool finished = false;

  void finish(Status status) {
    if (finished) return;
    // Set before `done` runs: if `done` throws, the error path calls this again and must not
    // report a second time. It also makes results that arrive after a failure harmless to the
    // outcome.
    finished = true;
    scripts.clear();
    if (done) done(std::move(status));
  }
};

void send_next(std::shared_ptr<Handover> h);

// Runs one main-loop step of a hand-over; an exception ends the hand-over with its text.
template <class Step>
void step(const std::shared_ptr<Handover>& h, Step&& work) {
  guarded("a hand-over to the page", work, [&h](const char* error) {
    h->finish(fail(std::string("The reply could not be handed to the page: ") + error));
  });
}

// Sends the next script on the next main-loop turn, unless the page has too many to run already.
void schedule(const std::shared_ptr<Handover>& h) {
  if (h->scheduled || h->finished || h->next == h->scripts.size()) return;
  // With a limit of 2 and two scripts unconfirmed nothing is queued; the next confirmation lowers
  // the count to 1 and calls this again.
  if (h->in_flight > 0 && h->pending >= h->in_flight) return;
  h->scheduled = true;
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        const std::shared_ptr<Handover>& h = *static_cast<std::shared_ptr<Handover>*>(data);
        // Cleared before sending, because the send ends by calling `schedule`, which would
        // otherwise return without queueing the next script.
        h->scheduled = false;
        step(h, [&] { send_next(h); });
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Handover>(h),
      [](gpointer data) { delete static_cast<std::shared_ptr<Handover>*>(data); });
}

void on_script_run(GObject* source, GAsyncResult* result, gpointer data) {
  // Frees the box on every path, while the copy below keeps the state alive to the end of the
  // function.
  std::unique_ptr<std::shared_ptr<Handover>> boxed(static_cast<std::shared_ptr<Handover>*>(data));
  std::shared_ptr<Handover> h = *boxed;
  --h->pending;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  std::unique_ptr<GError, void (*)(GError*)> owned(error, g_error_free);
  step(h, [&] {
    if (error != nullptr) {
      return h->finish(fail(std::string("The reply could not be handed to the page: ") + error->message));
    }
    // Both conditions are needed: after the last of three scripts is sent, `next` is already 3
    // while earlier ones may still be unconfirmed.
    if (h->next == h->scripts.size() && h->pending == 0) return h->finish(ok_status());
    schedule(h);
  });
}

void send_next(std::shared_ptr<Handover> h) {
  if (h->finished) return;
  // Reached only for an empty list, since `schedule` queues nothing once all scripts are sent; the
  // hand-over then succeeds at once.
  if (h->next == h->scripts.size()) {
    if (h->pending == 0) h->finish(ok_status());
    return;
  }
  // Asked anew for each script, as the page may go away between two turns.
  WebKitWebView* view = h->view();
  if (view == nullptr) {
    h->finish(fail("The page has gone"));
    return;
  }
  // Moved out of the list, so that sent text does not pile up until the hand-over ends.
  std::string script = std::move(h->scripts[h->next++]);
  ++h->pending;
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, on_script_run,
                                      new std::shared_ptr<Handover>(h));
  schedule(h);
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  out += '"';
  append_literal_body(out, text);
  out += '"';
  return out;
}

std::vector<std::string> piece_calls(std::string_view head, std::string_view text) {
  std::vector<std::string> calls;
  std::size_t begin = 0;
  while (begin < text.size()) {
    // The limit counts bytes before escaping, so the literal can be longer. If a three-byte
    // character starts at byte 524287 of the first piece, `end` steps back from 524288 to 524287
    // and the character opens the next piece whole. Each piece keeps at least one byte, so the
    // loop advances even on malformed text.
    std::size_t end = std::min(text.size(), begin + kScriptPiece);
    // Never split a UTF-8 sequence.
    while (end < text.size() && end > begin + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    std::string call;
    call.reserve(head.size() + (end - begin) + (end - begin) / 16 + 8);
    call += head;
    call += '"';
    append_literal_body(call, text.substr(begin, end - begin));
    call += "\");";
    calls.push_back(std::move(call));
    begin = end;
  }
  return calls;
}

void hand_over_scripts(std::function<WebKitWebView*()> view, std::vector<std::string> scripts,
                       std::function<void(Status)> done, std::size_t in_flight) {
  auto h = std::make_shared<Handover>();
  h->view = std::move(view);
  h->scripts = std::move(scripts);
  h->done = std::move(done);
  h->in_flight = in_flight;
  // The first script goes out within this call, so with no page or no scripts `done` runs before
  // it returns.
  send_next(std::move(h));
}

}  // namespace morla::platform
