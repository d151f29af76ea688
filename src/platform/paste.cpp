#include "platform/paste.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "common/guard.h"
#include "platform/script_handover.h"
#include "platform/shell.h"

namespace morla::platform {

namespace {

// Image data on the clipboard, in the order of preference.
constexpr const char* kImageTargets[] = {"image/png", "image/jpeg", "image/webp"};

// Raw bytes per script call: their base64 text fills one piece exactly.
constexpr std::size_t kRawPiece = kScriptPiece / 4 * 3;

std::atomic<std::uint64_t> g_next_paste{1};

// One Ctrl+V, from the key press until the page has the image. Created, used and deleted on the
// main loop; it keeps the view alive meanwhile.
struct Paste {
  explicit Paste(WebKitWebView* v) : view(WEBKIT_WEB_VIEW(g_object_ref(v))) {}
  ~Paste() { g_object_unref(view); }
  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;
  WebKitWebView* view;
};

// Nothing for the shell to hand over: the web view pastes as it always would.
void ordinary_paste(std::unique_ptr<Paste> paste) {
  webkit_web_view_execute_editing_command(paste->view, WEBKIT_EDITING_COMMAND_PASTE);
}

void hand_to_page(std::unique_ptr<Paste> paste, std::vector<std::string> scripts) {
  std::shared_ptr<Paste> owner(std::move(paste));
  // Each piece is decoded in the page as it arrives: two at a time leave the page turns of its
  // own in between. A page that goes away meanwhile simply never sees the paste.
  hand_over_scripts([owner] { return owner->view; }, std::move(scripts), [owner](Status) {}, 2);
}

void run_in_worker(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(task, boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    (*static_cast<std::function<void()>*>(data))();
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

// Releases a paste on the main loop, where the web view it keeps belongs. Asks for no memory of
// its own beyond what GLib needs to queue the call, so it serves where memory has run out.
void drop_on_main_loop(Paste* paste) {
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        delete static_cast<Paste*>(p);
        return G_SOURCE_REMOVE;
      },
      paste);
}

// Finds the image off the main loop (`find` may block and copies nothing back), prepares its
// scripts there too, and hands them over from the main loop; without an image, pastes as usual.
// An image too large for the memory left is not pasted at all. The paste goes back to the main
// loop on every path, and is released only there.
void finish_off_main(std::unique_ptr<Paste> paste, std::function<std::optional<PastedImage>()> find) {
  Paste* const raw = paste.get();
  run_in_worker([raw, find = std::move(find)] {
    const bool handed = guarded(
        "the clipboard reader",
        [&] {
          auto scripts = std::make_shared<std::optional<std::vector<std::string>>>();
          if (std::optional<PastedImage> image = find()) *scripts = paste_scripts(g_next_paste++, *image);
          run_on_main_loop([raw, scripts] {
            std::unique_ptr<Paste> owned(raw);
            if (*scripts) {
              hand_to_page(std::move(owned), std::move(**scripts));
            } else {
              ordinary_paste(std::move(owned));
            }
          });
          return true;
        },
        [](const char*) { return false; });
    if (!handed) drop_on_main_loop(raw);
  });
  (void)paste.release();  // the worker has it now
}

void on_image_data(GtkClipboard*, GtkSelectionData* data, gpointer p) {
  std::unique_ptr<Paste> paste(static_cast<Paste*>(p));
  guarded("the clipboard's image callback", [&] {
    auto bytes = std::make_shared<std::string>();
    gint length = 0;
    const guchar* raw = data != nullptr ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
    if (raw != nullptr && length > 0) bytes->assign(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
    finish_off_main(std::move(paste), [bytes]() -> std::optional<PastedImage> {
      const std::string_view type = image_type_of(*bytes);
      if (type.empty()) return std::nullopt;
      return PastedImage{"", std::string(type), std::move(*bytes)};
    });
  });
}

void on_uris(GtkClipboard*, gchar** uris, gpointer p) {
  std::unique_ptr<Paste> paste(static_cast<Paste*>(p));
  guarded("the clipboard's file callback", [&] {
    auto list = std::make_shared<std::vector<std::string>>();
    for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) list->emplace_back(*uri);
    finish_off_main(std::move(paste), [list] { return read_first_image_file(*list); });
  });
}

void on_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer p) {
  std::unique_ptr<Paste> paste(static_cast<Paste*>(p));
  guarded("the clipboard's target callback", [&] {
    for (const char* wanted : kImageTargets) {
      const GdkAtom target = gdk_atom_intern_static_string(wanted);
      for (gint i = 0; i < count; ++i) {
        if (atoms[i] == target) {
          gtk_clipboard_request_contents(clipboard, target, on_image_data, paste.release());
          return;
        }
      }
    }
    if (atoms != nullptr && gtk_targets_include_uri(atoms, count)) {
      gtk_clipboard_request_uris(clipboard, on_uris, paste.release());
      return;
    }
    ordinary_paste(std::move(paste));
  });
}

gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (modifiers != GDK_CONTROL_MASK || (event->keyval != GDK_KEY_v && event->keyval != GDK_KEY_V)) {
    return FALSE;
  }
  // Should the shell fail to take the paste, the web view pastes as it always would.
  return guarded(
      "the paste key callback",
      [&]() -> gboolean {
        auto paste = std::make_unique<Paste>(WEBKIT_WEB_VIEW(widget));
        gtk_clipboard_request_targets(gtk_widget_get_clipboard(widget, GDK_SELECTION_CLIPBOARD), on_targets,
                                      paste.release());
        return TRUE;
      },
      [](const char*) -> gboolean { return FALSE; });
}

// The whole content of the regular file at `path` when it is a PNG, JPEG or WebP image.
std::optional<std::string> read_image_file(const char* path) {
  // Not blocking on open: a copied FIFO or device must not hold the worker up.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string bytes;
    char buffer[1 << 16];
    bool failed = false;
    bool judged = false;
    while (true) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      // Judged by its first bytes, before the rest of a file that is no image is read.
      if (!judged && bytes.size() >= 12) {
        judged = true;
        if (image_type_of(bytes).empty()) {
          failed = true;
          break;
        }
        bytes.reserve(static_cast<std::size_t>(info.st_size));
      }
    }
    if (!failed && !image_type_of(bytes).empty()) content = std::move(bytes);
  }
  close(fd);
  return content;
}

}  // namespace

void handle_paste_keys(WebKitWebView* view) {
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
}

std::string_view image_type_of(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

std::optional<PastedImage> read_first_image_file(const std::vector<std::string>& uris) {
  for (const std::string& uri : uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool local = path != nullptr && (host == nullptr || std::strcmp(host, "localhost") == 0);
    g_free(host);
    std::optional<std::string> bytes;
    if (local) bytes = read_image_file(path);
    if (!bytes) {
      g_free(path);
      continue;
    }
    gchar* name = g_filename_display_basename(path);
    g_free(path);
    PastedImage image{name, std::string(image_type_of(*bytes)), std::move(*bytes)};
    g_free(name);
    return image;
  }
  return std::nullopt;
}

std::vector<std::string> paste_scripts(std::uint64_t id, const PastedImage& image) {
  const std::string number = std::to_string(id);
  std::vector<std::string> scripts;
  scripts.reserve(image.bytes.size() / kRawPiece + 2);
  for (std::size_t begin = 0; begin < image.bytes.size(); begin += kRawPiece) {
    const std::size_t size = std::min(kRawPiece, image.bytes.size() - begin);
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(image.bytes.data() + begin), size);
    scripts.push_back("window.__MORLA_PASTE__.piece(" + number + ",\"" + text + "\");");
    g_free(text);
  }
  scripts.push_back("window.__MORLA_PASTE__.done(" + number + "," + js_string_literal(image.name) + "," +
                    js_string_literal(image.mime_type) + ");");
  return scripts;
}

}  // namespace morla::platform
