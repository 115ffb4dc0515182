#pragma once
// The daemon's side of the updater: the daily and manual checks, their notification, the
// install and the restart. GTK thread only; the network and the package manager run on a
// worker thread.
#include "config/config.hpp"
#include "daemon/core/settings_host.hpp"
#include "daemon/core/task_set.hpp"
#include "glib_bridge/executor.hpp"
#include "update/check.hpp"
#include "update/http.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtkmm/application.h>
#include <sigc++/connection.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnquill::daemon {

struct UpdateOptions {
  std::optional<std::string> site_root = update::site_root();
  update::HttpAgent agent = update::http_agent();
  std::chrono::milliseconds first_check{std::chrono::seconds(90)};
  std::chrono::milliseconds every{std::chrono::hours(24)};
};

// The build's options; a test build also reads TQ_TEST_UPDATE_SITE, TQ_TEST_UPDATE_CA,
// TQ_TEST_UPDATE_FIRST_MS and TQ_TEST_UPDATE_EVERY_MS.
UpdateOptions update_options();

class Updates : public std::enable_shared_from_this<Updates> {
public:
  // `config` is the daemon's settings: the daily check runs only while they ask for it.
  Updates(UpdateOptions options, glib_bridge::Executor main, Glib::RefPtr<Gtk::Application> app,
          std::shared_ptr<const config::Config> config);
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;
  ~Updates();

  // Arms the first check and, after it, the daily one; nothing without a site root.
  void arm();
  // What the updates page shows.
  UpdateStatus status() const;
  // Dropped, callback and all, while a check or an install runs.
  void check(bool manual, UpdateCallback done);
  // Dropped, callback and all, without a pending update or while a check or an install runs.
  void install(UpdateCallback done);
  // On the way out: the timers stop and the tasks are aborted; their aborts run on the main
  // context.
  void stop();
  bool ended() const { return tasks_.ended(); }

private:
  using CheckResult = base::Result<std::optional<update::AvailableUpdate>, std::string>;
  using Done = base::Result<void, std::string>;

  static boost::asio::awaitable<void> checked(std::shared_ptr<Updates> self, std::function<CheckResult()> check,
                                              bool manual, UpdateCallback done);
  static boost::asio::awaitable<void> installed(std::shared_ptr<Updates> self, std::function<Done()> install,
                                                UpdateCallback done);
  // Each expiry checks only while the setting is on; the timer itself runs for the daemon's
  // life, so turning the setting on later needs no restart.
  void daily_check();

  // Set by stop: a check or download under way ends instead of holding up the process's end.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  UpdateOptions options_;
  Glib::RefPtr<Gtk::Application> app_;
  std::shared_ptr<const config::Config> config_;
  // The newest version the last successful check found.
  std::optional<update::AvailableUpdate> pending_;
  // The updates page's status line.
  std::optional<std::string> message_;
  // A check or an install runs; one flag for both.
  bool busy_ = false;
  sigc::connection first_timer_;
  sigc::connection daily_timer_;
  TaskSet tasks_;
};

}  // namespace tarnquill::daemon
