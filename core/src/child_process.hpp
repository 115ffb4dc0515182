#pragma once
// Running a short-lived desktop tool with a time limit: the child is killed when the limit
// passes, and at most a given number of output bytes is read.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

#include <boost/system/error_code.hpp>

namespace core::detail {

struct ChildOutcome {
  // The exit status when the child exited by itself within the limit.
  std::optional<int> exit_status;
  std::string output;
  // More output than `max_output` bytes was offered; the child was stopped.
  bool truncated = false;
  // The limit passed and the child was killed.
  bool timed_out = false;
};

struct ChildSpec {
  std::vector<std::string> argv;
  // Written to the child's standard input, which is then closed; absent: stdin is /dev/null.
  std::optional<std::string> input;
  // Capture standard output (else it is the parent's); standard error is the parent's unless
  // `quiet`, which sends it to /dev/null.
  bool capture = false;
  bool quiet = false;
  std::size_t max_output = 0;
  std::chrono::milliseconds limit{5000};
};

struct ChildError {
  enum class Stage { Spawn, Write, Wait } stage;
  boost::system::error_code error;
};

// Blocks until the child has exited or was killed at the limit.
base::Result<ChildOutcome, ChildError> run_child(const ChildSpec& spec);

}  // namespace core::detail
