#pragma once
// The daemon's side of the updater: the daily and manual checks, their notification, the
// install and the restart. GTK thread only; the network and the package manager run on a
// worker thread.
#include "daemon/core/settings_host.hpp"
#include "update/check.hpp"
#include "update/http.hpp"

#include <glibmm/main.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tarnquill::daemon {

class Daemon;

struct UpdateOptions {
  std::optional<std::string> site_root = update::site_root();
  update::HttpAgent agent = update::http_agent();
  std::chrono::milliseconds first_check{std::chrono::seconds(90)};
  std::chrono::milliseconds every{std::chrono::hours(24)};
};

// The build's options; a test build also reads TQ_TEST_UPDATE_SITE, TQ_TEST_UPDATE_CA,
// TQ_TEST_UPDATE_FIRST_MS and TQ_TEST_UPDATE_EVERY_MS.
UpdateOptions update_options();

struct Updates {
  UpdateOptions options;
  // The newest version the last successful check found.
  std::optional<update::AvailableUpdate> pending;
  // The updates page's status line.
  std::optional<std::string> message;
  // A check or an install runs; one flag for both.
  bool busy = false;
  sigc::connection first_timer;
  sigc::connection daily_timer;
};

// Arms the first check and, after it, the daily one; nothing without a site root.
void arm_update_timers(const std::shared_ptr<Daemon>& daemon);
void stop_update_timers(Daemon& daemon);

// Dropped, callback and all, while a check or an install runs.
void check_for_update(const std::shared_ptr<Daemon>& daemon, bool manual, UpdateCallback done);
// Dropped, callback and all, without a pending update or while a check or an install runs.
void install_update(const std::shared_ptr<Daemon>& daemon, UpdateCallback done);

}  // namespace tarnquill::daemon
