// What the catalogue and the engine use of the application: the per-user application-local-data
// directory and the application's resource directory. Each comes from the path resolver and may
// have failed; the failure's text is passed on unchanged by whoever needs that directory.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace morla {

struct AppPaths {
  Result<std::filesystem::path> local_data_dir = Error{"application data directory is not set"};
  Result<std::filesystem::path> resource_dir = Error{"resource directory is not set"};
};

}  // namespace morla
