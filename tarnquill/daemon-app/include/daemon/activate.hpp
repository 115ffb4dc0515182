#pragma once
// Asking a running daemon over the session bus to act for a one-shot command.
#include "mirror/error.hpp"

#include <string>

namespace tarnquill::daemon {

inline constexpr const char* kDaemonBusName = "space.orvel.TarnQuill";
inline constexpr const char* kDaemonObjectPath = "/space/orvel/TarnQuill";

// Asks a running daemon to open the mirror window for `serial` (may be empty): true when
// asked, false when no daemon owns its name.
mirror::Result<bool> activate_running_instance(const std::string& serial);

}  // namespace tarnquill::daemon
