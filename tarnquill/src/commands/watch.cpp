#include "commands/commands.hpp"
#include "config/config.hpp"

namespace tarnquill::main {

CommandResult watch(base::Runtime&, adb_client::AdbClient) {
  auto settings = config::Config::load();
  if (!settings) return base::unexpected(base::Error::from(settings.error()));
  if (settings->devices.empty()) {
    return base::unexpected(base::Error("no known devices; connect or pair one first (tarnquill connect / pair)"));
  }
  return base::unexpected(not_available("watch"));
}

}  // namespace tarnquill::main
