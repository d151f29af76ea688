// Bridge throughput: a 20 MB image goes from the page to the native side and a 20 MB result
// comes back, both as JSON arrays of numbers, through the real shell (GTK window, WebKitGTK
// view, ipc:// endpoint). Prints the page-measured times of each crossing and the longest gap
// between ticks of a 5 ms timer on the main loop while they run (the window's worst stall).
//
// The table of stalls names the command after whose arrival each one ended: "1 start" covers a
// baseline in which the page's script is merely busy for two seconds, "2 spun" the page's list
// building and the pieced upload of "3 upload", "3 upload" and "4 download" the reply handed over
// in script calls and the page's parsing of it; "5 bare" covers a bare single-request upload of
// the same JSON text, bypassing the bridge's pieces, and "6 upload", "7 download" what follows.
//
// Needs a display: run it under Xvfb (for example `xvfb-run -a bench/bridge_bench`).
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <map>
#include <thread>

#include "lib/app_context.h"
#include "platform/shell.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultPayload = 20u * 1000 * 1000;
std::size_t kPayload = kDefaultPayload;  // BRIDGE_BENCH_BYTES overrides, for a baseline

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/bench.js"></script></head><body>bridge bench</body></html>)";

const char* kScript = R"JS(
const N = %PAYLOAD%;
const bytes = new Uint8Array(N);
let seed = 12345;
for (let i = 0; i < N; i++) { seed = (seed * 1103515245 + 12345) >>> 0; bytes[i] = seed >>> 24; }
const invoke = window.__MORLA__.invoke;
async function post(name, body) {
  const r = await fetch('ipc://localhost/' + name, { method: 'POST', body: body,
                                                     headers: { 'Content-Type': 'text/plain' } });
  return r.text();
}
async function run() {
  // A baseline: the page's own script busy for two seconds, with nothing crossing the bridge.
  await invoke('start', {});
  const spinUntil = performance.now() + 2000;
  let spin = 0;
  while (performance.now() < spinUntil) spin++;
  await invoke('spun', { spin: spin > 0 });
  const t0 = performance.now();
  const list = Array.from(bytes);
  const t1 = performance.now();
  const sent = await invoke('upload', { bytes: list });
  const t2 = performance.now();
  const back = await invoke('download', {});
  const t3 = performance.now();
  const result = Uint8Array.from(back);
  const t4 = performance.now();
  let sentSum = 0, returnedSum = 0;
  for (let i = 0; i < N; i++) sentSum += bytes[i];
  for (let i = 0; i < result.length; i++) returnedSum += result[i];
  // The same crossings taken apart: JSON text, transport, parsing.
  await invoke('bare', {});
  const a0 = performance.now();
  const text = JSON.stringify({ bytes: list });
  const a1 = performance.now();
  await post('upload', text);
  const a2 = performance.now();
  const answer = await post('download', '{}');
  const a3 = performance.now();
  JSON.parse(answer);
  const a4 = performance.now();
  await invoke('report', { toList: t1 - t0, upload: t2 - t1, download: t3 - t2, fromList: t4 - t3,
                           received: sent, returned: result.length,
                           sentSum: sentSum, returnedSum: returnedSum, jsonText: answer.length,
                           stringify: a1 - a0, uploadTransport: a2 - a1,
                           downloadTransport: a3 - a2, parse: a4 - a3 });
}
run().catch((e) => invoke('report', { error: String(e) }));
)JS";

std::atomic<std::uint64_t> g_received_sum{0};
std::atomic<std::uint64_t> g_returned_sum{0};

// A byte-list reader of the kind the commands use: digits and commas, no value per byte.
std::size_t count_bytes(const std::string& body) {
  std::size_t count = 0;
  std::uint64_t sum = 0;
  unsigned value = 0;
  bool in_number = false;
  for (char c : body) {
    bool digit = c >= '0' && c <= '9';
    if (digit) value = value * 10 + static_cast<unsigned>(c - '0');
    if (digit && !in_number) ++count;
    if (!digit && in_number) {
      sum += value;
      value = 0;
    }
    in_number = digit;
  }
  g_received_sum = sum;
  return count;
}

std::string result_json(std::size_t n) {
  std::string out;
  out.reserve(n * 4 + 2);
  out += '[';
  std::uint32_t seed = 99;
  std::uint64_t sum = 0;
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    unsigned v = seed >> 24;
    sum += v;
    if (i) out += ',';
    int len = 0;
    if (v >= 100) buf[len++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[len++] = static_cast<char>('0' + v / 10 % 10);
    buf[len++] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<std::size_t>(len));
  }
  out += ']';
  g_returned_sum = sum;
  return out;
}

struct Stall {
  Clock::time_point last = Clock::now();
  double worst_ms = 0;
  bool measuring = false;
  std::string phase = "start";                 // the last command that arrived
  std::map<std::string, double> worst_after;  // worst gap after each command's arrival
} g_stall;

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr, "bridge_bench needs a display; run it under xvfb-run -a\n");
    return 2;
  }
  if (const char* bytes = std::getenv("BRIDGE_BENCH_BYTES")) kPayload = std::strtoull(bytes, nullptr, 10);
  std::string script = kScript;
  script.replace(script.find("%PAYLOAD%"), 9, std::to_string(kPayload));

  morla::platform::ShellConfig config;
  config.application_name = "bridge bench";
  config.window = {"main", "index.html", "bridge bench", 400, 300, 0, 0, false, true, true};
  config.assets = [script](const std::string& path) {
    if (path == "/bench.js") return morla::platform::AssetResponse{200, "text/javascript", script, {}};
    // The program's own content policy, so that the crossings are measured under it.
    return morla::platform::AssetResponse{200, "text/html", kPage, std::string(morla::kContentSecurityPolicy)};
  };
  int status = 1;
  config.commands = [&status](morla::platform::BridgeCall call) {
    static int arrivals = 0;
    g_stall.phase = std::to_string(++arrivals) + " " + call.name;
    if (call.name == "start") {
      g_stall.measuring = true;
      g_stall.last = Clock::now();
      call.reply(std::string("null"));
    } else if (call.name == "spun" || call.name == "bare") {
      call.reply(std::string("null"));
    } else if (call.name == "upload") {
      // Handed over untouched and read off the main thread, as the task commands do.
      std::thread([call = std::move(call)]() mutable {
        call.reply(std::to_string(count_bytes(call.body)));
      }).detach();
    } else if (call.name == "download") {
      std::thread([reply = std::move(call.reply), n = kPayload] { reply(result_json(n)); }).detach();
    } else if (call.name == "report") {
      g_stall.measuring = false;
      std::printf("payload                      %zu bytes\n", kPayload);
      std::printf("page result (ms)             %s\n", call.body.c_str());
      const bool intact =
          call.body.find("\"sentSum\":" + std::to_string(g_received_sum.load()) + ",") != std::string::npos &&
          call.body.find("\"returnedSum\":" + std::to_string(g_returned_sum.load()) + ",") != std::string::npos;
      std::printf("bytes intact both ways       %s\n", intact ? "yes" : "NO");
      std::printf("longest main-loop stall      %.1f ms\n", g_stall.worst_ms);
      for (const auto& [phase, ms] : g_stall.worst_after) {
        std::printf("  after %-22s %.1f ms\n", phase.c_str(), ms);
      }
      status = call.body.find("error") == std::string::npos && intact ? 0 : 1;
      call.reply(std::string("null"));
      morla::platform::run_on_main_loop([] { std::exit(0); });
    } else {
      call.reply(morla::fail("unknown"));
    }
  };

  auto shell = morla::platform::Shell::build(std::move(config));
  if (!shell) {
    std::fprintf(stderr, "bridge_bench: %s\n", shell.error().c_str());
    return 1;
  }
  g_timeout_add(5, [](gpointer) -> gboolean {
    auto now = Clock::now();
    if (g_stall.measuring) {
      double gap = std::chrono::duration<double, std::milli>(now - g_stall.last).count();
      g_stall.worst_ms = std::max(g_stall.worst_ms, gap);
      double& worst = g_stall.worst_after[g_stall.phase];
      worst = std::max(worst, gap);
    }
    g_stall.last = now;
    return G_SOURCE_CONTINUE;
  }, nullptr);
  g_timeout_add_seconds(120, [](gpointer) -> gboolean {
    std::fprintf(stderr, "bridge_bench: timed out\n");
    std::exit(1);
  }, nullptr);
  auto ran = (*shell)->run();
  return ran ? status : 1;
}
