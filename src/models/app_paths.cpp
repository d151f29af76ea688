/*
 * Reads the environment, the account database and the program's own link, and passes the values to
 * two resolvers that take them as arguments. A failure stays in the field of its own directory, so
 * the other one remains usable.
 */
#include "models/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace morla {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// $HOME, or the home folder of the account when the variable is unset or empty.
std::optional<std::string> home_dir() {
  // A relative HOME is returned as well; local_data_dir_from then refuses it instead of falling
  // back to the account's folder.
  if (auto home = env("HOME"); home && !home->empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the account has no entry, and only the null `found` tells that
  // case apart. pw_dir points into `buffer`, so it must be copied before the function returns.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  // The error_code overload answers false for a path that cannot be examined, where the other
  // would throw.
  return fs::is_directory(path, ec);
}

}  // namespace

Result<fs::path> local_data_dir_from(const std::optional<std::string>& xdg_data_home,
                                     const std::optional<std::string>& home) {
  // An empty or relative value is treated like an unset one and falls through to `home`.
  if (xdg_data_home && fs::path(*xdg_data_home).is_absolute()) {
    return fs::path(*xdg_data_home) / kApplicationIdentifier;
  }
  if (!home || home->empty()) return fail("Could not find the home directory");
  if (!fs::path(*home).is_absolute()) return fail("The home directory is not an absolute path: " + *home);
  return fs::path(*home) / ".local" / "share" / kApplicationIdentifier;
}

Result<fs::path> find_resource_dir(const fs::path& executable_dir) {
  // For /opt/m/bin this is /opt/m/share/morla-background-removal; the folder is tested by its
  // resources/models but returned without that suffix.
  const fs::path installed = (executable_dir.parent_path() / "share" / kInstalledDataFolder).lexically_normal();
  if (is_dir(installed / "resources" / "models")) return installed;

  const fs::path marker = executable_dir / kBuildTreeMarker;
  const std::string missing = "Could not find the application's resources: " +
                              (installed / "resources" / "models").string() + " does not exist, and ";
  std::error_code ec;
  if (!fs::is_regular_file(marker, ec)) {
    return fail(missing + "there is no build-tree marker " + marker.string());
  }
  std::ifstream in(marker, std::ios::binary);
  std::string named((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!named.empty() && (named.back() == '\n' || named.back() == '\r')) named.pop_back();
  const fs::path source(named);
  // An empty marker gives an empty path, which is not absolute, so it ends in the error below.
  if (!in.bad() && source.is_absolute() && is_dir(source / "resources" / "models")) return source;
  return fail(missing + "the build-tree marker " + marker.string() + " names \"" + named +
              "\", which holds no resources/models");
}

AppPaths resolve_app_paths() {
  AppPaths paths;
  paths.local_data_dir = local_data_dir_from(env("XDG_DATA_HOME"), home_dir());
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    paths.resource_dir = fail("Could not find the running program: " + ec.message());
  } else {
    paths.resource_dir = find_resource_dir(exe.parent_path());
  }
  return paths;
}

}  // namespace morla
