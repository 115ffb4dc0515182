#pragma once
#include <string_view>

namespace tarnquill_core {

// The one version the command line prints, the Hello message sends and the updater compares.
inline constexpr std::string_view app_version = "0.1.0.110";

}  // namespace tarnquill_core
