#include "commands/commands.hpp"

#include "config/config.hpp"
#include "core/artifacts.hpp"
#include "daemon/app/run.hpp"

#include <cstdlib>

namespace tarnquill::main {

CommandResult daemon(base::Runtime& runtime, adb_client::AdbClient adb) {
  // Only presence counts: an empty WAYLAND_DISPLAY still names a session.
  if (!std::getenv("WAYLAND_DISPLAY") && !std::getenv("DISPLAY")) {
    return base::unexpected(base::Error("no graphical session yet (WAYLAND_DISPLAY/DISPLAY unset)"));
  }
  if (auto started = runtime.block_on(adb.ensure_server()); !started) {
    return base::unexpected(base::Error::from(started.error()));
  }
  auto settings = config::Config::load();
  if (!settings) return base::unexpected(base::Error::from(settings.error()));
  auto artifacts = core::find_artifacts();
  if (!artifacts) return base::unexpected(std::move(artifacts).error());
  // The GTK main loop runs here, on the main thread; its tasks run on the runtime's workers.
  return tarnquill::daemon::run(runtime, std::move(adb), std::move(*settings),
                                std::make_shared<const core::Artifacts>(std::move(*artifacts)));
}

}  // namespace tarnquill::main
