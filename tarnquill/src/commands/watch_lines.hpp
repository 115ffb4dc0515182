#pragma once
// What `watch` prints for each published status map.
#include "discovery/supervisor.hpp"

#include <map>
#include <string>

namespace tarnquill::main {

std::string status_text(const discovery::supervisor::ReconnectStatus& status);

// A line per serial that is new or whose status changed, in serial order.
std::string watch_lines(const discovery::supervisor::StatusMap& previous, const discovery::supervisor::StatusMap& current,
                        const std::map<std::string, std::string>& names);

}  // namespace tarnquill::main
