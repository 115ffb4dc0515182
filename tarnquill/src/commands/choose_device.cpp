/*
 * Settles which phone a command works on: a given serial is returned as it is, without loading the
 * settings, and otherwise the settings must know exactly one device, since none or several end in
 * an error.
 */
#include "commands/commands.hpp"
#include "config/config.hpp"

namespace tarnquill::main {

base::Result<std::string, base::Error> choose_device(std::optional<std::string> serial) {
  if (serial) return std::move(*serial);
  auto settings = config::Config::load();
  if (!settings) return base::unexpected(base::Error::from(settings.error()));
  if (settings->devices.size() == 1) return settings->devices.begin()->first;
  if (settings->devices.empty()) {
    return base::unexpected(base::Error("no known devices; connect or pair one first (tarnquill connect / pair)"));
  }
  return base::unexpected(base::Error(
      "multiple known devices; pass the serial, e.g. `tarnquill mirror <serial>` (see `tarnquill devices`)"));
}

}  // namespace tarnquill::main
