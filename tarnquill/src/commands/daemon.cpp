#include "commands/commands.hpp"

namespace tarnquill::main {

CommandResult daemon(base::Runtime&, adb_client::AdbClient) {
  return base::unexpected(not_available("daemon"));
}

}  // namespace tarnquill::main
