#pragma once
// Runs a helper program synchronously: argv without a shell, standard input empty, its outputs
// collected, and killed when it outlives its limit, so a hung tool never holds its caller. The
// process's orderly exit ends whatever a run still waits on (end_children).
#include "base/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace base::process {

struct Options {
  // None: waits as long as the program runs.
  std::optional<std::chrono::milliseconds> limit{};
  // Starts it in a process group of its own and kills the whole group at the limit, so the
  // children a hung tool started go too. Off, a program keeps its caller's terminal group.
  bool own_group = false;
  // Off, standard output goes to /dev/null and only standard error is collected.
  bool collect_out = true;
};

struct Outcome {
  std::optional<int> status;  // the exit status; none after a signal or past the limit
  bool timed_out = false;     // ran past the limit, or was ended by end_children, and was killed
  std::string out;            // raw bytes, what came before the limit when it passed
  std::string err;
};

// `argv[0]` is looked up on PATH when it has no slash; descriptors other than the three
// standard ones are not inherited. The error is why it could not be started.
// Once end_children has run it starts nothing: the error is operation_canceled.
base::Result<Outcome, std::error_code> run(const std::vector<std::string>& argv, const Options& options = {});

// For the process's orderly exit, so that no child of a run outlives it: ends every child a run
// still waits on (its group too with `own_group`) and makes later runs fail. A run with a limit
// is killed at once, as it would be at the limit; the others get SIGTERM and, past `grace`,
// SIGKILL. The waiting runs return timed out. Waits for them to have reaped their children, at
// most about twice `grace`.
void end_children(std::chrono::milliseconds grace);

}  // namespace base::process
