/*
 * Turns an optionally given serial into a running session in two steps. prepare_target settles on
 * a device and loads the artifacts, and start_for hands the resulting Target to Session::start.
 * Failures of either step come back as base::Error, so a caller handles one error type whichever
 * step stopped.
 */
#include "core/session_start.hpp"

namespace core::session {

// A given serial is returned as it is, without reading the settings or checking that it is known.
// Otherwise the settings must hold exactly one device; none and several are separate errors, as
// each asks something different of the user.
base::Result<std::string, base::Error> choose_device(std::optional<std::string> asked, const SettingsSource& settings) {
  if (asked) return std::move(*asked);
  auto loaded = settings();
  if (!loaded) return base::unexpected(base::Error::from(loaded.error()));
  if (loaded->devices.size() == 1) return loaded->devices.begin()->first;
  if (loaded->devices.empty()) {
    return base::unexpected(base::Error("no known devices; connect or pair one first (tarnquill connect / pair)"));
  }
  return base::unexpected(base::Error(
      "multiple known devices; pass the serial, e.g. `tarnquill mirror <serial>` (see `tarnquill devices`)"));
}

asio::awaitable<base::Result<Target, base::Error>> prepare_target(const adb_client::AdbClient& adb,
                                                                  std::optional<std::string> asked,
                                                                  const SettingsSource& settings) {
  // The cheap checks on the serial come before the artifacts are loaded, so an ambiguous device
  // costs no file reads.
  if (auto ready = co_await adb.ensure_server(); !ready) co_return base::unexpected(base::Error::from(ready.error()));
  auto serial = choose_device(std::move(asked), settings);
  if (!serial) co_return base::unexpected(std::move(serial).error());
  auto artifacts = core::find_artifacts();
  if (!artifacts) co_return base::unexpected(std::move(artifacts).error());
  co_return Target{std::move(*serial), std::move(*artifacts)};
}

asio::awaitable<base::Result<Session, base::Error>> start_for(const adb_client::AdbClient& adb, const Target& target,
                                                              const core::clipboard::ClipboardHub& hub) {
  auto started = co_await Session::start(adb, target.serial, target.artifacts, hub);
  if (!started) co_return base::unexpected(base::Error::from(started.error()));
  co_return std::move(*started);
}

}  // namespace core::session
