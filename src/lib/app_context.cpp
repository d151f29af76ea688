/*
 * Assembles the application's context from fixed settings, the caller's assets, the embedded icon
 * and the built-in access policy. The constants that need structure, the version and the
 * development address, go through the parsers here, so a malformed value makes the build fail
 * instead of passing on. build_context_on_own_thread() runs the assembly on a thread with a chosen
 * stack size, hands the assets over in a shared job and waits for the thread before reading the
 * outcome. Failures and exceptions alike come back to the caller as an error result.
 */
#include "lib/app_context.h"

#include "models/app_paths.h"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace morla {

namespace {

constexpr const char* kProductName = "Morla Background Removal";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kDevServer = "http://localhost:1420";
constexpr int kIconSide = 32;

// Accepts plain decimal digits: "0" passes, while "01", "+1" and an empty text fail. Values beyond
// 64 bits are reported by from_chars as an error, and the end check refuses trailing characters
// such as "12a".
Result<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return fail("empty number");
  if (text.size() > 1 && text.front() == '0') return fail("leading zero in " + std::string(text));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail("not a number: " + std::string(text));
  }
  return value;
}

}  // namespace

// The adjacent literals join into one string, so the "; " closing each directive but the last must
// stay, or two directives would merge.
const char* const kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' https://fonts.gstatic.com; "
    "img-src 'self' asset: blob: data:; "
    "connect-src 'self' ipc: http://ipc.localhost; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "frame-ancestors 'none'";

// Peels the suffixes off the end, then reads three numbers. "1.2.3-rc.1+5" yields build "5",
// pre-release "rc.1" and 1, 2, 3. Suffixes are checked for being non-empty, not for their
// characters.
Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The plus is cut before the dash because build metadata may itself contain a dash: "1.2.3+a-b"
  // has build "a-b" and no pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return fail("empty build metadata in version " + std::string(text));
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre_release.empty()) return fail("empty pre-release in version " + std::string(text));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    std::string_view piece = i < 2 ? core.substr(0, dot) : core;
    if (i < 2 && dot == std::string_view::npos) return fail("version needs three numbers: " + std::string(text));
    auto n = parse_number(piece);
    if (!n) return fail("invalid version " + std::string(text) + ": " + n.error());
    *parts[i] = *n;
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

// Writes the pre-release before the build metadata, the order parse() expects, so a parsed version
// gives back its own text.
std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Keeps scheme, host and port and drops any path. kDevServer gives "http", "localhost" and 1420.
Result<DevServerUrl> DevServerUrl::parse(std::string_view text) {
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("not an address: " + std::string(text));
  DevServerUrl url;
  url.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The path goes first, so that a colon inside it is not taken for the port separator.
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    auto port = parse_number(rest.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) return fail("invalid port in " + std::string(text));
    url.port = static_cast<int>(*port);
    rest = rest.substr(0, colon);
  } else {
    // Without a port, every scheme other than "https" gets 80.
    url.port = url.scheme == "https" ? 443 : 80;
  }
  // Tested after the port is cut off, so an address with a port but no host is refused too.
  if (rest.empty()) return fail("no host in " + std::string(text));
  url.host = std::string(rest);
  return url;
}

// Any failing step returns an error at once, so the caller never receives a half-filled context.
Result<ApplicationContext> build_application_context(AssetTable assets) {
  ApplicationContext context;

  AppConfig& config = context.config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kApplicationIdentifier;  // also names the per-user data folder

  WindowRecord window;
  window.label = "main";
  window.url = "index.html";
  window.title = kProductName;
  window.width = 1100;
  window.height = 760;
  window.min_width = 760;
  window.min_height = 600;
  window.center = true;
  window.drag_drop_enabled = false;  // file drops reach the page as web drag-and-drop events
  config.windows.push_back(std::move(window));

  config.security.content_security_policy = kContentSecurityPolicy;
  config.frontend_dist = "../dist";
  auto dev_url = DevServerUrl::parse(kDevServer);
  if (!dev_url) return fail("the development server address does not parse: " + dev_url.error());
  config.dev_url = *dev_url;
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};

  context.assets = std::move(assets);

  std::span<const std::uint8_t> pixels = embedded_window_icon_rgba();
  // Needs 32 * 32 * 4 = 4096 bytes, since the icon below is declared with these sides whatever the
  // data holds.
  if (pixels.size() != static_cast<std::size_t>(kIconSide) * kIconSide * 4) {
    return fail("the window icon is not 32 by 32 RGBA pixels");
  }
  context.default_window_icon = WindowIcon{kIconSide, kIconSide, {pixels.begin(), pixels.end()}};

  // Parsed from the same constant as config.version, which keeps the two in step.
  auto version = SemanticVersion::parse(kVersion);
  if (!version) return fail("the version does not parse: " + version.error());
  context.package_info = PackageInfo{kProductName, *version, "Morla",
                                     "Private, on-device background removal",
                                     "morla-background-removal"};

  context.access_policy = CommandAccessPolicy::built_in();
  return context;
}

namespace {

// Shared between the caller and the thread. An empty `result` after the thread has ended means an
// exception stopped the build; a filled one holds either the context or an ordinary build error.
struct ContextJob {
  AssetTable assets;
  std::optional<Result<ApplicationContext>> result;
  char internal_error[256] = {};  // what an exception in the build said (kept without allocating)
};

// An exception must not leave the thread (that would end the process by abort); it is kept as
// the job's failure instead.
void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->result.emplace(build_application_context(std::move(job->assets)));
  } catch (const std::exception& e) {
    job->result.reset();
    // A message longer than the buffer is cut to 255 characters and still terminated.
    std::snprintf(job->internal_error, sizeof job->internal_error, "%s", e.what());
  } catch (...) {
    job->result.reset();
    std::snprintf(job->internal_error, sizeof job->internal_error, "unknown error");
  }
  return nullptr;
}

}  // namespace

// `job` lives on this function's stack and the thread works on it through a pointer, so there must
// be no return between a successful pthread_create and the join.
Result<ApplicationContext> build_context_on_own_thread(AssetTable assets, std::size_t stack_size) {
  ContextJob job{std::move(assets), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
  // The attributes matter only while the thread is being created, so they can be released before
  // it ends, and on failure as well.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread functions return their error code instead of setting errno, so the text is made from
    // `rc`.
    return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) +
                " (os error " + std::to_string(rc) + ")");
  }
  // The name must fit Linux's limit of 15 characters.
  pthread_setname_np(thread, "app-context");
  // After the join the thread no longer writes to `job`, so reading it needs no lock.
  pthread_join(thread, nullptr);
  std::string failure;
  // An empty result is tested before it is dereferenced. Both failure paths meet at the last line,
  // which appends the common closing text; success moves the context out.
  if (!job.result) {
    failure = "the context-building thread ended without a context";
    if (job.internal_error[0] != '\0') failure += ": internal error: " + std::string(job.internal_error);
  } else if (!*job.result) {
    failure = job.result->error();
  } else {
    return std::move(*job.result);
  }
  return fail(failure + "\nthe generated application context failed during its creation");
}

}  // namespace morla
