#pragma once
// Child processes of the installer and the restart.
#include <optional>
#include <string>
#include <vector>

namespace update::process {

struct Ended {
  std::optional<int> status;  // the exit status; nothing after a signal
  std::string out;
  std::string err;
};

// Runs the program (looked up on PATH) with empty standard input and waits for it; the error
// is the system's text when it cannot be started.
struct Run {
  std::optional<Ended> ended;
  std::string start_error;
};
Run run(const std::vector<std::string>& argv);

// Starts the program in a session of its own and leaves it running; the system's text when it
// cannot be started.
std::optional<std::string> start_detached(const std::vector<std::string>& argv);

// The last line of a program's standard error, as UTF-8, without its line end.
std::optional<std::string> last_line(const std::string& err);

}  // namespace update::process
