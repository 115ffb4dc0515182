#include "base/error.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/stop_signals.hpp"
#include "start.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A reader that goes away must not kill a command holding forwards: its writes fail instead,
  // and the command stops on that failure and closes what it opened.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The commands that stop in order on a stop request keep one that comes before their own
  // handling is in place, rather than die with forwards or a session half made.
  if (!args.empty() && (args[0] == "watch" || args[0] == "clip" || args[0] == "mirror" || args[0] == "daemon")) {
    base::stop_signals::hold();
  }
  std::optional<base::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  auto outcome = tarnquill::main::async_main(*runtime, args);
  // After the command's own stop, which may still run tools to clean up; before the runtime's,
  // whose threads may be waiting on a tool. Worker threads blocked in a probe return too.
  base::process::end_children(std::chrono::milliseconds(500));
  runtime->shutdown();
  base::stop_signals::end_if_held();
  if (!outcome) {
    const auto report = base::format_report(outcome.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return *outcome == tarnquill::main::Exit::Usage ? 2 : 0;
}
