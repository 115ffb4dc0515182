#include "commands/commands.hpp"

namespace tarnquill::main {

CommandResult devices(base::Runtime&, const adb_client::AdbClient&) {
  return base::unexpected(not_available("devices"));
}

}  // namespace tarnquill::main
