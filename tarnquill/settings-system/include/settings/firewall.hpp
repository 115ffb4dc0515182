#pragma once
// The firewall probe: whether the active firewall lets phones reach a TCP port. It runs the
// firewall's own tools and blocks, so it belongs on a worker thread.
#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill::settings {

// How long a probe may take before it is killed: a hung tool must not hold the page forever.
inline constexpr std::chrono::milliseconds kProbeLimit{5000};
// kProbeLimit; a test build takes TQ_TEST_PROBE_LIMIT_MS instead, so a test can stop the daemon
// while a hung probe is surely still within its limit.
std::chrono::milliseconds default_probe_limit();

struct FirewallStatus {
  enum class Kind { None, Open, Closed, Unknown };
  Kind kind = Kind::None;
  std::string name;  // "firewalld" or "ufw"; empty for None
  bool operator==(const FirewallStatus&) const = default;
};

struct CommandOutput {
  bool success = false;              // exit status 0
  std::optional<int> exit_status;    // none when a signal ended it
  std::string output;                // standard output, valid UTF-8, trimmed
  std::string error;                 // standard error, valid UTF-8
};

// Runs the program (looked up on PATH when the name has no slash) with empty standard input
// and waits for it. Without a limit it waits as long as the program runs; past the limit it
// and its children are killed. The error is the start failure's text, or "timed out".
base::Result<CommandOutput, std::string> run_process(const std::string& program, const std::vector<std::string>& args,
                                                     std::optional<std::chrono::milliseconds> limit);

// The probes' form: nothing when the program cannot be started or was killed past `limit`.
std::optional<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit = default_probe_limit());

FirewallStatus firewall_status(std::uint16_t port, std::chrono::milliseconds limit = default_probe_limit());

// The elevated shell command that opens the port in the named firewall, its tools found in
// `tool_dirs` only; the error's text when the name is unknown or a tool is missing.
base::Result<std::string, std::string> open_port_script(const std::string& name, std::uint16_t port,
                                                        const std::vector<std::filesystem::path>& tool_dirs);
// Opens the port through pkexec; blocks until the shell ends, so worker threads only.
base::Result<void, std::string> open_firewall_port(const std::string& name, std::uint16_t port,
                                                   const std::vector<std::filesystem::path>& tool_dirs);

}  // namespace tarnquill::settings
