/*
 * Moves autostart from fernvolta.service to tarnquill.service for the current user. The old link
 * in default.target.wants is the only marker: when it is absent the function returns without
 * running anything, so calling it again after the link is gone has no effect.
 */
#include "migrate.hpp"

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "config/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarnquill::main {

namespace {

auto& log = base::log::target("tarnquill");

}  // namespace

void migrate_autostart() {
  if (!std::getenv("HOME")) return;
  const auto link = config::base_dir() / "systemd/user/default.target.wants/fernvolta.service";
  struct stat st {};
  // lstat looks at the link itself, so a link whose unit file is already gone is still found; stat
  // would follow it and fail.
  if (::lstat(link.c_str(), &st) != 0) return;
  ::unlink(link.c_str());

  // Its output kept from the terminal.
  auto run = base::process::run({"systemctl", "--user", "enable", "tarnquill.service"}, {.out = base::process::Output::Discard});
  // No result means the run itself failed; a non-zero status means systemctl ran and refused, and
  // its error output goes to the log.
  if (!run) {
    TQ_WARN(log, "systemctl: " + run.error().message());
  } else if (run->status != 0) {
    TQ_WARN(log, "systemctl --user enable tarnquill.service: " + std::string(base::trim(base::lossy_utf8(run->err))));
  } else {
    TQ_INFO(log, "autostart moved from fernvolta.service to tarnquill.service");
  }
}

}  // namespace tarnquill::main
