#include "commands/commands.hpp"

namespace tarnquill::main {

CommandResult clip(base::Runtime&, const adb_client::AdbClient&, std::optional<std::string>) {
  return base::unexpected(not_available("clip"));
}

}  // namespace tarnquill::main
