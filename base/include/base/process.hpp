#pragma once
// Runs a helper program synchronously: argv without a shell, standard input empty or the bytes
// given, its outputs collected up to a cap, and killed when it outlives its limit, so a hung tool
// never holds its caller. The process's orderly exit ends whatever a run still waits on
// (end_children).
#include "base/result.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace base::process {

// Where one of the program's outputs goes.
enum class Output {
  Collect,  // into the outcome
  Discard,  // /dev/null
  Inherit,  // the caller's own, also for whatever the program leaves running
};

struct Options {
  // None: waits as long as the program runs.
  std::optional<std::chrono::milliseconds> limit{};
  // Starts it in a process group of its own and kills the whole group at the limit, so the
  // children a hung tool started go too. Off, a program keeps its caller's terminal group.
  bool own_group = false;
  Output out = Output::Collect;
  Output err = Output::Collect;
  // Written to its standard input, which is then closed; none: standard input is /dev/null.
  std::optional<std::string_view> input{};
  // At most this many bytes of standard output are taken in: a program offering more is killed
  // and its outcome is `truncated`, so an oversized output is never read whole.
  std::optional<std::size_t> max_out{};
};

struct Outcome {
  std::optional<int> status;  // the exit status; none after a signal, past the limit or the cap
  bool timed_out = false;     // ran past the limit, or was ended by end_children, and was killed
  bool truncated = false;     // offered more than `max_out` bytes of standard output and was killed
  std::string out;            // raw bytes, what came before the limit or the cap
  std::string err;
  // Why `input` could not be written whole (the program closed its standard input before it had
  // all); none when it was, or when the run ended first.
  std::error_code input_error;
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
