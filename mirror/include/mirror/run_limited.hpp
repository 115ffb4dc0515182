#pragma once
// Runs a helper program (hyprctl, pactl) synchronously from the GTK thread: argv without a
// shell, standard input empty, both outputs collected, and killed when it outlives its limit,
// so a hung tool never freezes the interface.
#include <chrono>
#include <string>
#include <vector>

namespace mirror {

inline constexpr std::chrono::milliseconds kHelperLimit{5000};

struct RunOutcome {
  bool started = false;
  std::string start_error;  // the system error's text when not started
  bool killed = false;      // ran past its limit
  int status = -1;          // exit status; -1 unless it exited normally
  std::string out;
  std::string err;
};

// `argv[0]` is looked up on PATH.
RunOutcome run_limited(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kHelperLimit);

}  // namespace mirror
