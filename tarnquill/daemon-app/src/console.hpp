#pragma once
// The daemon's console lines on standard output, written at once.
#include <string>

namespace tarnquill::daemon {

void console_line(const std::string& text);

}  // namespace tarnquill::daemon
