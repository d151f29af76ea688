// Paste of a large image: another program (xclip) offers PAYLOAD bytes as image/png on the
// clipboard, Ctrl+V goes to the real shell's window (GTK window, WebKitGTK view) and the page
// receives the image as a paste event carrying the file. Prints the time from the key press until
// the page has read the whole file, whether the bytes arrived intact, the longest gap between
// ticks of a 5 ms timer on the main loop (the window's worst stall) and the longest gap between
// ticks of a 5 ms timer in the page (the page's worst stall) while the image crosses.
//
// Needs a display and xclip: run it under Xvfb (for example `xvfb-run -a bench/paste_bench`).
// PASTE_BENCH_BYTES sets the payload (default 30 MB).
#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/app_context.h"
#include "platform/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t g_payload = 30u * 1000 * 1000;

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/bench.js"></script></head><body>paste bench</body></html>)";

const char* kScript = R"JS(
const invoke = window.__MORLA__.invoke;
let last = performance.now(), worst = 0;
setInterval(() => { const now = performance.now(); worst = Math.max(worst, now - last); last = now; }, 5);
document.addEventListener('paste', async (event) => {
  const stall = worst;  // while the image crossed, before this handler's own work
  const item = Array.from(event.clipboardData.items).find((i) => i.type.startsWith('image/'));
  const file = item && item.getAsFile();
  if (!file) { await invoke('report', { error: 'no file' }); return; }
  const bytes = new Uint8Array(await file.arrayBuffer());
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) sum += bytes[i];
  await invoke('report', { size: file.size, type: file.type, sum: sum, pageStall: stall });
});
invoke('ready', {}).then(() => { worst = 0; });
)JS";

struct Run {
  GtkWidget* window = nullptr;
  GPid clipboard_owner = 0;
  std::string payload_file;
  std::uint64_t sum = 0;
  Clock::time_point pressed;
  Clock::time_point last = Clock::now();
  double worst_ms = 0;
  bool measuring = false;
} g_run;

// Writes the payload: a PNG signature and pseudo-random bytes.
std::string write_payload() {
  std::string bytes(g_payload, '\0');
  const char signature[] = "\x89PNG\r\n\x1a\n";
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    bytes[i] = i < 8 ? signature[i] : static_cast<char>(seed >> 24);
    g_run.sum += static_cast<unsigned char>(bytes[i]);
  }
  gchar* path = nullptr;
  const int fd = g_file_open_tmp("paste-bench-XXXXXX.png", &path, nullptr);
  if (fd < 0) return {};
  close(fd);
  const bool written = g_file_set_contents(path, bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  std::string name = written ? path : "";
  g_free(path);
  return name;
}

void press_ctrl_v() {
  GdkWindow* target = gtk_widget_get_window(g_run.window);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(target));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.state = GDK_CONTROL_MASK;
  event->key.keyval = GDK_KEY_v;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(target))));
  g_run.pressed = Clock::now();
  g_run.measuring = true;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

[[noreturn]] void finish(int status) {
  if (g_run.clipboard_owner != 0) kill(g_run.clipboard_owner, SIGTERM);
  if (!g_run.payload_file.empty()) g_unlink(g_run.payload_file.c_str());
  std::exit(status);
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "paste_bench needs an X display; run it under xvfb-run -a\n");
    return 2;
  }
  if (const char* bytes = std::getenv("PASTE_BENCH_BYTES")) g_payload = std::max<std::size_t>(16, std::strtoull(bytes, nullptr, 10));

  morla::platform::ShellConfig config;
  config.application_name = "paste bench";
  config.window = {"main", "index.html", "paste bench", 400, 300, 0, 0, false, true, true};
  config.assets = [](const std::string& path) {
    if (path == "/bench.js") return morla::platform::AssetResponse{200, "text/javascript", kScript, {}};
    // The program's own content policy, so that the paste is measured under it.
    return morla::platform::AssetResponse{200, "text/html", kPage, std::string(morla::kContentSecurityPolicy)};
  };
  config.commands = [](morla::platform::BridgeCall call) {
    if (call.name == "ready") {
      call.reply(std::string("null"));
      g_run.payload_file = write_payload();
      gchar* argv[] = {const_cast<gchar*>("xclip"), const_cast<gchar*>("-quiet"),
                       const_cast<gchar*>("-selection"), const_cast<gchar*>("clipboard"),
                       const_cast<gchar*>("-t"), const_cast<gchar*>("image/png"),
                       const_cast<gchar*>("-i"), g_run.payload_file.data(), nullptr};
      GError* error = nullptr;
      if (g_run.payload_file.empty() ||
          !g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                         &g_run.clipboard_owner, &error)) {
        std::fprintf(stderr, "paste_bench: cannot offer the payload: %s\n", error ? error->message : "no file");
        finish(1);
      }
      // xclip owns the clipboard once it has read its input.
      g_timeout_add(1500, [](gpointer) -> gboolean {
        press_ctrl_v();
        return G_SOURCE_REMOVE;
      }, nullptr);
    } else if (call.name == "report") {
      const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - g_run.pressed).count();
      g_run.measuring = false;
      const bool intact = call.body.find("\"size\":" + std::to_string(g_payload) + ",") != std::string::npos &&
                          call.body.find("\"sum\":" + std::to_string(g_run.sum) + ",") != std::string::npos;
      std::printf("payload                        %zu bytes\n", g_payload);
      std::printf("page report                    %s\n", call.body.c_str());
      std::printf("bytes intact                   %s\n", intact ? "yes" : "NO");
      std::printf("key press to file read         %.0f ms\n", elapsed);
      std::printf("longest main-loop stall        %.1f ms\n", g_run.worst_ms);
      call.reply(std::string("null"));
      morla::platform::run_on_main_loop([intact] { finish(intact ? 0 : 1); });
    } else {
      call.reply(morla::fail("unknown"));
    }
  };

  auto shell = morla::platform::Shell::build(std::move(config));
  if (!shell) {
    std::fprintf(stderr, "paste_bench: %s\n", shell.error().c_str());
    return 1;
  }
  g_idle_add([](gpointer data) -> gboolean {
    g_run.window = static_cast<GtkWidget*>((*static_cast<std::unique_ptr<morla::platform::Shell>*>(data))->native_window());
    return g_run.window == nullptr ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, &*shell);
  g_timeout_add(5, [](gpointer) -> gboolean {
    const auto now = Clock::now();
    if (g_run.measuring) {
      g_run.worst_ms = std::max(g_run.worst_ms, std::chrono::duration<double, std::milli>(now - g_run.last).count());
    }
    g_run.last = now;
    return G_SOURCE_CONTINUE;
  }, nullptr);
  g_timeout_add_seconds(180, [](gpointer) -> gboolean {
    std::fprintf(stderr, "paste_bench: timed out\n");
    finish(1);
    return G_SOURCE_REMOVE;
  }, nullptr);
  // The run ends by finish(); a window closed before the report is a failure.
  (void)(*shell)->run();
  finish(1);
}
