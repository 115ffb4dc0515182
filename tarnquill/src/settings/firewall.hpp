#pragma once
// The firewall probe: whether the active firewall lets phones reach a TCP port. It runs the
// firewall's own tools and blocks, so it belongs on a worker thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill::settings {

struct FirewallStatus {
  enum class Kind { None, Open, Closed, Unknown };
  Kind kind = Kind::None;
  std::string name;  // "firewalld" or "ufw"; empty for None
  bool operator==(const FirewallStatus&) const = default;
};

struct CommandOutput {
  bool success = false;  // exit status 0
  std::string output;    // standard output, valid UTF-8, trimmed
};

// Runs the program (looked up on PATH) with empty standard input and waits for it; nothing when
// it cannot be started.
std::optional<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args);

FirewallStatus firewall_status(std::uint16_t port);

}  // namespace tarnquill::settings
