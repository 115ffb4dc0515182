#pragma once
#include "base/result.hpp"

#include <filesystem>
#include <system_error>

namespace config {

// The file a save replaces: `path` itself, or the file its chain of symbolic links ends at.
base::Result<std::filesystem::path, std::error_code> link_target(std::filesystem::path path);

}  // namespace config
