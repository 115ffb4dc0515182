#include "commands/commands.hpp"

namespace tarnquill::main {

CommandResult watch(base::Runtime&, adb_client::AdbClient) {
  return base::unexpected(not_available("watch"));
}

}  // namespace tarnquill::main
