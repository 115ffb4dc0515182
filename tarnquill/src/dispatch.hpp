#pragma once
// The command table: arguments are matched as a whole, by count and then by exact words.
#include "adb_client/client.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarnquill::main {

extern const std::string_view USAGE;

namespace command {
struct Devices {};
struct ConnectAll {};
struct ConnectTarget {
  std::string target;
};
struct PairByCode {
  std::string host_port;
  std::string code;
};
struct PairByQr {};
struct Watch {};
struct Clip {
  std::optional<std::string> serial;
};
struct Mirror {
  std::optional<std::string> serial;
};
struct Daemon {};
struct Help {};
struct Version {};
}  // namespace command

using Command = std::variant<command::Devices, command::ConnectAll, command::ConnectTarget, command::PairByCode,
                             command::PairByQr, command::Watch, command::Clip, command::Mirror, command::Daemon,
                             command::Help, command::Version>;

// The command the arguments (without the program name) ask for; none is a usage error.
std::optional<Command> parse_command(std::span<const std::string> args);

// Runs the command; help and version print here.
base::Result<void, base::Error> run_command(Command command, base::Runtime& runtime, adb_client::AdbClient adb);

}  // namespace tarnquill::main
