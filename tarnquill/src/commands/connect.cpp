#include "commands/commands.hpp"

namespace tarnquill::main {

CommandResult connect_all(base::Runtime&, const adb_client::AdbClient&) {
  return base::unexpected(not_available("connect"));
}

CommandResult connect_target(base::Runtime&, const adb_client::AdbClient&, const std::string&) {
  return base::unexpected(not_available("connect"));
}

}  // namespace tarnquill::main
