/*
 * Wraps a finished reply body in a chain of owners and answers a WebKit scheme request with it.
 * The string moves to the heap, a GBytes points at its characters, a small GInputStream subclass
 * reads from the GBytes, and the response holds the stream. Each link takes its own reference
 * before the previous one is dropped, so the text is freed when the last holder of the stream lets
 * go. Headers are set last, and they depend on which scheme was asked.
 */
#include "platform/scheme_response.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/shell.h"

namespace morla::platform {

namespace {

// A read-only stream over bytes in memory whose asynchronous reads complete at once, on the
// calling thread. WebKit reads a response in small slices; with GLib's default asynchronous read
// each slice would take a trip through the worker pool, which makes large replies crawl.
struct BytesStream {
  // Must stay the first member: GObject and the casts below treat a pointer to the struct as a
  // pointer to its parent.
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
  // The offset never passes the size, so the subtraction cannot wrap. With 10 bytes and a count of
  // 4, successive reads return 4, 4, 2 and then 0, which tells the reader that the stream has
  // ended.
  gsize n = std::min(count, size - self->offset);
  // An empty GBytes may give a null data pointer, which memcpy must not receive even for a length
  // of 0.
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

// Takes the count out of the task made by the asynchronous read, or gives -1 with `error` set if
// the read was cancelled.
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
  // The pointer is taken from the heap string, after the move: a short string keeps its characters
  // inside the object, so a pointer into the argument would dangle.
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

}  // namespace

void finish_with(WebKitURISchemeRequest* request, int status, const char* mime_type,
                 std::string body, const std::optional<std::string>& csp,
                 const char* reply_kind) {
  // Read before the move below, which leaves `body` with no dependable size.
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
  // The page's origin differs from the command scheme's, so its script can read these answers only
  // with the header that allows that origin.
  if (std::strcmp(webkit_uri_scheme_request_get_scheme(request), kIpcScheme) == 0) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (reply_kind != nullptr) {
      soup_message_headers_append(headers, "Morla-Reply", reply_kind);
      soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Morla-Reply");
    }
  }
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

std::string unescape(const char* text) {
  if (text == nullptr) return {};
  gchar* plain = g_uri_unescape_string(text, nullptr);
  // An escaped zero byte ends up here too. "a%20b" becomes "a b", while "100%" comes back
  // unchanged.
  if (plain == nullptr) return text;  // invalid escapes: keep the text as sent
  std::string out = plain;
  g_free(plain);
  return out;
}

}  // namespace morla::platform
