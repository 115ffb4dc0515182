#include "commands/commands.hpp"

namespace tarnquill::main {

CommandResult mirror(base::Runtime&, const adb_client::AdbClient&, std::optional<std::string>) {
  return base::unexpected(not_available("mirror"));
}

}  // namespace tarnquill::main
