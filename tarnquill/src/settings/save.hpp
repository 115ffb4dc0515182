#pragma once
// Saving a change the settings window made. GTK thread only.
#include "config/config.hpp"

#include <functional>
#include <memory>

namespace tarnquill::settings {

// Applies `change` to the settings file under its lock and takes the saved result as the
// daemon's in-memory settings, so another process's change meanwhile is kept. When the file
// cannot be read or written the change is made in memory only and a WARN is logged.
void save_change(config::Config& in_memory, const std::function<void(config::Config&)>& change);

}  // namespace tarnquill::settings
