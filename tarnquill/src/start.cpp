/*
 * Runs the start-up steps in a fixed order, then the one command the arguments name. The adb
 * server setting is read before the arguments, so a bad one ends the run with its error even when
 * only help was asked for.
 */
#include "start.hpp"

#include "adb_client/server_env.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/i18n.hpp"
#include "dispatch.hpp"
#include "migrate.hpp"

#include <cstdio>

namespace tarnquill::main {

base::Result<Exit, base::Error> async_main(base::Runtime& runtime, std::span<const std::string> args) {
  base::log::init_from_env();
  config::migrate_legacy_dir();
  migrate_autostart();

  // Only the interface language is wanted here; a broken file is the command's business.
  auto settings = config::Config::load();
  config::i18n::set_language(settings ? settings->ui.language : std::string(), config::i18n::system_locale());

  auto adb = adb_client::adb_server_from_env();
  if (!adb) return base::unexpected(std::move(adb).error());

  // Arguments that do not parse are not an error result: the usage text goes to stderr and the
  // caller gets Exit::Usage.
  auto command = parse_command(args);
  if (!command) {
    std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
    std::fputc('\n', stderr);
    return Exit::Usage;
  }
  auto outcome = run_command(std::move(*command), runtime, std::move(*adb));
  if (!outcome) return base::unexpected(std::move(outcome).error());
  return Exit::Success;
}

}  // namespace tarnquill::main
