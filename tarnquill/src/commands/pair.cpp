#include "commands/commands.hpp"

namespace tarnquill::main {

CommandResult pair_by_code(base::Runtime&, const adb_client::AdbClient&, const std::string&, const std::string&) {
  return base::unexpected(not_available("pair"));
}

CommandResult pair_by_qr(base::Runtime&, const adb_client::AdbClient&) {
  return base::unexpected(not_available("pair"));
}

}  // namespace tarnquill::main
