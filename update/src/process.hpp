#pragma once
// Child processes of the installer and the restart.
#include <optional>
#include <string>
#include <vector>

namespace update::process {

// Starts the program in a session of its own and leaves it running; the system's text when it
// cannot be started.
std::optional<std::string> start_detached(const std::vector<std::string>& argv);

// The last line of a program's standard error, as UTF-8, without its line end.
std::optional<std::string> last_line(const std::string& err);

}  // namespace update::process
