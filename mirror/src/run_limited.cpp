/*
 * Runs a command under a time limit and turns a failed start into plain data instead of an error
 * to unwrap.
 */
#include "mirror/run_limited.hpp"

#include "base/process.hpp"

namespace mirror {

RunOutcome run_limited(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunOutcome outcome;
  auto ran = base::process::run(argv, {.limit = limit});
  if (!ran) {
    outcome.start_error = ran.error().message();
    return outcome;
  }
  outcome.started = true;
  outcome.killed = ran->timed_out;
  // Becomes -1 when the run ended without an exit status.
  outcome.status = ran->status.value_or(-1);
  outcome.out = std::move(ran->out);
  outcome.err = std::move(ran->err);
  return outcome;
}

}  // namespace mirror
