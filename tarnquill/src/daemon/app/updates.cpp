/*
 * Looks for new versions on timers or on request, announces them on the desktop, and installs the
 * pending one before restarting the daemon. Each check or install sets a shared busy flag on the
 * daemon's side, runs its blocking part in a worker, and resumes in a coroutine that updates the
 * shared state and then calls the caller's callback. The flag lets one operation run at a time,
 * and an install needs a pending version left by an earlier check. Update_status reads the same
 * state for display.
 */
#include "daemon/app/updates.hpp"

#include "daemon/app/daemon.hpp"
#include "daemon/app/test_hooks.hpp"
#include "glib_bridge/worker.hpp"
#include "update/install.hpp"

#include "config/i18n.hpp"

#include "base/log.hpp"
#include "base/version.hpp"

#include <giomm/notification.h>

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>

namespace tarnquill::daemon {

namespace {

namespace asio = boost::asio;
using config::i18n::tr;
using config::i18n::trf;

auto& log = base::log::target("tarnquill::daemon");

using CheckResult = base::Result<std::optional<update::AvailableUpdate>, std::string>;
using Done = base::Result<void, std::string>;

// Stands in for the real error when a worker yields nothing, which is what a throwing task leads
// to.
constexpr std::string_view kTaskLost = "the update task ended without a result";

// Blocking work for a worker thread; what it throws is logged here, the waiting side learns
// only that no result came.
template <class T, class F>
std::function<T()> logged(F work) {
  return [work = std::move(work)]() -> T {
    try {
      return work();
    } catch (const std::exception& e) {
      TQ_WARN(log, std::string("update task: ") + e.what());
      // Rethrown so that the failure still reaches the waiting coroutine as a missing result, not
      // as a made-up value.
      throw;
    }
  };
}

// Runs in a worker, so it gets its options as a copy and touches no daemon state. Where no install
// kind is recognised, "arch" is used as the key, so the check can still find a version to
// announce.
CheckResult update_check_task(const UpdateOptions& options) {
  const auto kind = update::install_kind();
  return update::check(options.site_root, kind ? kind->key : "arch", options.agent, base::app_version);
}

void announce(Gtk::Application& app, const update::AvailableUpdate& found) {
  auto notification = Gio::Notification::create(trf("Доступна TarnQuill {}", found.version));
  notification->set_default_action("app.settings");
  // The install button appears only where a package manager can do the work; elsewhere the text
  // sends the user to the site.
  if (update::install_kind()) {
    notification->set_body(std::string(tr("Обновление поставит пакетный менеджер — понадобится пароль.")));
    notification->add_button(std::string(tr("Обновить")), "app.update-install");
  } else {
    notification->set_body(std::string(tr("Скачайте новую версию с сайта TarnQuill.")));
  }
  // The id replaces an earlier update notification on the desktop.
  app.send_notification("update", notification);
}

asio::awaitable<void> on_update_checked(std::shared_ptr<Daemon> self, std::function<CheckResult()> check, bool manual,
                                        UpdateCallback done) {
  auto received = co_await glib_bridge::in_worker(std::move(check));
  CheckResult result = received ? std::move(*received) : CheckResult(base::unexpected(std::string(kTaskLost)));
  // The reference stays valid across the rest of the coroutine because self owns the daemon.
  auto& u = self->updates();
  u.busy = false;
  Done outcome;
  if (!result) {
    TQ_WARN(log, "update check: " + result.error());
    // A failed check leaves u.pending alone, so an update found earlier can still be installed.
    u.message = result.error();
    outcome = base::unexpected(result.error());
  } else if (!*result) {
    u.pending.reset();
    // Being up to date is worth saying only to someone who asked; a timed check clears the old
    // message instead.
    u.message = manual ? std::optional<std::string>(std::string(tr("Установлена последняя версия."))) : std::nullopt;
  } else {
    auto& found = **result;
    TQ_INFO(log, "update available", base::log::kv("version", found.version));
    // Compared before pending is overwritten. If 1.4 is pending and found again, no second
    // notification appears; finding 1.5 announces it.
    const bool is_new = !u.pending || u.pending->version != found.version;
    u.message.reset();
    u.pending = found;
    if (is_new) announce(*self->app(), found);
  }
  // Called last, so a callback that reads update_status sees the finished state, and one that
  // starts another operation is not turned away as busy.
  if (done) done(std::move(outcome));
}

asio::awaitable<void> on_update_installed(std::shared_ptr<Daemon> self, std::function<Done()> install,
                                          UpdateCallback done) {
  auto received = co_await glib_bridge::in_worker(std::move(install));
  Done result = received ? std::move(*received) : Done(base::unexpected(std::string(kTaskLost)));
  auto& u = self->updates();
  if (result) {
    u.message = std::string(tr("Установлено — перезапуск…"));
    TQ_INFO(log, "update installed, restarting");
    // Still busy: a second install must not start while the restart does. systemctl is waited
    // for, so the restart runs off the GTK thread too.
    auto restart = logged<base::Result<bool, std::string>>([pid = ::getpid()] { return update::restart_daemon(pid); });
    // The update is already in place at this point. A restart that fails or gives no result still
    // turns the outcome into an error, so the "restarting" message is replaced by the failure
    // below.
    auto restarted = co_await glib_bridge::in_worker(std::move(restart));
    u.busy = false;
    if (!restarted) restarted = base::unexpected(std::string(kTaskLost));
    if (!*restarted) {
      result = base::unexpected(restarted->error());
    } else if (**restarted) {
      // Reached only when restart_daemon returned true.
      self->app()->quit();
    }
  } else {
    u.busy = false;
  }
  if (!result) {
    u.message = trf("Не получилось: {}", result.error());
    TQ_WARN(log, "update: " + result.error());
  }
  if (done) done(std::move(result));
}

// Each expiry checks only while the setting is on; the timer itself runs for the daemon's life,
// so turning the setting on later needs no restart.
bool daily_update_check(const std::weak_ptr<Daemon>& weak) {
  // Returning false once the daemon is gone makes GLib drop the repeating timer.
  auto daemon = weak.lock();
  if (!daemon) return false;
  if (daemon->config()->update.check) check_for_update(daemon, false, nullptr);
  return true;
}

// The first expiry both checks and starts the repeating timer, so the intervals count from here.
// With first_check at 1000 ms and every at 5000 ms, checks fall at about 1, 6 and 11 seconds.
void first_update_check(const std::weak_ptr<Daemon>& weak) {
  if (!daily_update_check(weak)) return;
  auto& u = weak.lock()->updates();
  u.daily_timer = Glib::signal_timeout().connect([weak] { return daily_update_check(weak); },
                                                 static_cast<unsigned>(u.options.every.count()));
}

}  // namespace

UpdateOptions update_options() {
  UpdateOptions options;
#ifdef TQ_TEST_HOOKS
  if (const char* site = std::getenv("TQ_TEST_UPDATE_SITE")) options.site_root = update::site_root_from(site);
  if (const char* ca = std::getenv("TQ_TEST_UPDATE_CA")) options.agent.ca_file = ca;
  if (auto ms = env_number("TQ_TEST_UPDATE_FIRST_MS")) options.first_check = std::chrono::milliseconds(*ms);
  if (auto ms = env_number("TQ_TEST_UPDATE_EVERY_MS")) options.every = std::chrono::milliseconds(*ms);
#endif
  return options;
}

void check_for_update(const std::shared_ptr<Daemon>& daemon, bool manual, UpdateCallback done) {
  auto& u = daemon->updates();
  // The flag is tested and set before the coroutine is spawned, so a second call made while the
  // first is pending does nothing, and its callback is not called.
  if (u.busy) return;
  u.busy = true;
  // Options are copied into the closure because it runs on another thread, away from the daemon's
  // state.
  auto check = logged<CheckResult>([options = u.options] { return update_check_task(options); });
  daemon->spawn_local(on_update_checked(daemon, std::move(check), manual, std::move(done)));
}

void install_update(const std::shared_ptr<Daemon>& daemon, UpdateCallback done) {
  auto& u = daemon->updates();
  if (!u.pending || u.busy) return;
  u.busy = true;
  u.message = trf("Скачивание и установка {}…", u.pending->version);
  // The found update is captured by value, so the worker installs the version that was pending at
  // the click.
  auto install = logged<Done>([found = *u.pending, agent = u.options.agent] {
    return update::install(found, update::update_directory(), update::install_kind(), agent);
  });
  daemon->spawn_local(on_update_installed(daemon, std::move(install), std::move(done)));
}

void arm_update_timers(const std::shared_ptr<Daemon>& daemon) {
  auto& u = daemon->updates();
  // Without a site root no timer is started, so no check runs by itself.
  if (!u.options.site_root) return;
  u.first_timer = Glib::signal_timeout().connect(
      [weak = std::weak_ptr<Daemon>(daemon)] {
        first_update_check(weak);
        // One shot: the repeating timer is set up inside first_update_check.
        return false;
      },
      static_cast<unsigned>(u.options.first_check.count()));
}

// Both are disconnected because either may be the active one, depending on whether the first delay
// has passed. A check or install already under way is not cancelled.
void stop_update_timers(Daemon& daemon) {
  daemon.updates().first_timer.disconnect();
  daemon.updates().daily_timer.disconnect();
}

UpdateStatus Daemon::update_status() {
  UpdateStatus status;
  if (updates_.pending) status.pending_version = updates_.pending->version;
  status.status = updates_.message;
  status.busy = updates_.busy;
  // Asked anew on each call, so it does not depend on a check having run.
  status.can_install = update::install_kind().has_value();
  return status;
}

void Daemon::check_updates_now(UpdateCallback done) { check_for_update(shared_from_this(), true, std::move(done)); }

// The namespace must be spelled out: inside the class the plain name finds this one-argument
// member and hides the free function.
void Daemon::install_update(UpdateCallback done) { daemon::install_update(shared_from_this(), std::move(done)); }

}  // namespace tarnquill::daemon
