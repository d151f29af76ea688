// What the catalogue and the engine use of the application: the per-user application-local-data
// directory and the application's resource directory. Each comes from the path resolver and may
// have failed; the failure's text is passed on unchanged by whoever needs that directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace morla {

// The application identifier (reverse-DNS). It also names the per-user data folder.
inline constexpr char kApplicationIdentifier[] = "app.morla.backgroundremoval";

// Folder name of the installed layout: <prefix>/bin/<program> beside
// <prefix>/share/morla-background-removal/resources/models.
inline constexpr char kInstalledDataFolder[] = "morla-background-removal";

// The file that the build writes beside every program of a build tree: one line, the absolute
// path of the folder that holds "resources/models" (the source tree). Installing a program never
// copies it.
inline constexpr char kBuildTreeMarker[] = "morla-build-resources";

struct AppPaths {
  Result<std::filesystem::path> local_data_dir = Error{"application data directory is not set"};
  Result<std::filesystem::path> resource_dir = Error{"resource directory is not set"};
};

// The paths of the running program: the local data directory from the environment, the resource
// directory found from the program's own file (/proc/self/exe). Never throws; a directory that
// cannot be worked out holds an error text.
AppPaths resolve_app_paths();

// $XDG_DATA_HOME (used only when absolute, as the XDG base directory rules say), otherwise
// $HOME/.local/share, joined with the application identifier. `xdg_data_home` and `home` are the
// values of the two variables (absent when unset).
Result<std::filesystem::path> local_data_dir_from(const std::optional<std::string>& xdg_data_home,
                                                  const std::optional<std::string>& home);

// The folder that holds "resources/models", looked for in exactly two places from the folder of
// the executable: the installed layout (../share/morla-background-removal), then the folder named
// by the build-tree marker beside the executable. No other folder is ever consulted, so a
// "resources/models" that happens to lie in a parent folder is never loaded. The error text
// names both places.
Result<std::filesystem::path> find_resource_dir(const std::filesystem::path& executable_dir);

}  // namespace morla
