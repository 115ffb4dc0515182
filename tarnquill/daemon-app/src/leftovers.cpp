/*
 * Clears part files and temporary files out of the settings and download directories and logs each
 * path removed. A failure with the settings files is only logged, and the other two removals still
 * run.
 */
#include "leftovers.hpp"

#include "config/config.hpp"
#include "config/paths.hpp"
#include "phone_link/leftovers.hpp"

#include "base/log.hpp"

#include <glib.h>

namespace tarnquill::daemon {

namespace {

auto& log = base::log::target("tarnquill::daemon");

void removed(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) TQ_INFO(log, "removed a leftover file", base::log::kv("path", path.string()));
}

}  // namespace

std::filesystem::path download_dir() {
  // GLib returns null when no download directory is configured, and the home directory's Downloads
  // is used then.
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

void remove_leftovers() {
  if (auto saves = config::remove_save_leftovers()) {
    removed(*saves);
  } else {
    TQ_WARN(log, "removing leftover settings files: " + saves.error().display());
  }
  const auto path = config::config_path();
  // A bare file name such as "settings" has no parent path, so the current directory is searched.
  removed(phone_link::remove_identity_leftovers(path.has_parent_path() ? path.parent_path() : "."));
  removed(phone_link::files::remove_part_leftovers(download_dir()));
}

}  // namespace tarnquill::daemon
