/*
 * Looks for a newer version on a timer or on request, remembers the one found and installs it when
 * asked. Blocking work is wrapped by `logged` and run on a worker thread; a coroutine awaits it,
 * then changes the members and calls the callback. `busy_` is set before a task is spawned and
 * cleared in its coroutine, so a check and an install exclude each other. Installing also needs
 * `pending_`, which a check fills. arm() starts the timers; stop() raises the shared flag and ends
 * timers and tasks.
 */
#include "daemon/app/updates.hpp"

#include "test_hooks.hpp"
#include "glib_bridge/worker.hpp"
#include "update/install.hpp"

#include "config/i18n.hpp"

#include "base/log.hpp"
#include "base/version.hpp"

#include <giomm/notification.h>
#include <glibmm/main.h>

#include <unistd.h>

#include <cstdlib>
#include <exception>

namespace tarnquill::daemon {

namespace {

namespace asio = boost::asio;
using config::i18n::tr;
using config::i18n::trf;

auto& log = base::log::target("tarnquill::daemon");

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
      // There is no T to return here, so the exception goes on, and the coroutines turn the
      // missing result into kTaskLost.
      throw;
    }
  };
}

void announce(Gtk::Application& app, const update::AvailableUpdate& found) {
  auto notification = Gio::Notification::create(trf("Доступна TarnQuill {}", found.version));
  notification->set_default_action("app.settings");
  if (update::install_kind()) {
    notification->set_body(std::string(tr("Обновление поставит пакетный менеджер — понадобится пароль.")));
    notification->add_button(std::string(tr("Обновить")), "app.update-install");
  } else {
    notification->set_body(std::string(tr("Скачайте новую версию с сайта TarnQuill.")));
  }
  // The id replaces an earlier update notification on the desktop.
  app.send_notification("update", notification);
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

Updates::Updates(UpdateOptions options, glib_bridge::Executor main, Glib::RefPtr<Gtk::Application> app,
                 std::shared_ptr<const config::Config> config)
    : options_(std::move(options)), app_(std::move(app)), config_(std::move(config)), tasks_(std::move(main)) {
  // The flag is shared, so the copies of `agent` taken by the worker lambdas still see what stop()
  // stores.
  options_.agent.stop = stopping_;
}

Updates::~Updates() {
  first_timer_.disconnect();
  daily_timer_.disconnect();
}

void Updates::arm() {
  if (!options_.site_root) return;
  first_timer_ = Glib::signal_timeout().connect(
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->daily_check();
          // The repeating timer starts only when the first one fires: with 100 ms and 500 ms the
          // ticks fall at about 100, 600 and 1100 ms. Both hold weak pointers, so a timer doesn't
          // keep the object alive.
          self->daily_timer_ = Glib::signal_timeout().connect(
              [weak] {
                auto self = weak.lock();
                if (self) self->daily_check();
                return self != nullptr;
              },
              static_cast<unsigned>(self->options_.every.count()));
        }
        return false;
      },
      static_cast<unsigned>(options_.first_check.count()));
}

void Updates::daily_check() {
  // The setting is read at each tick, so the timer runs on while checks are off.
  if (config_->update.check) check(false, nullptr);
}

UpdateStatus Updates::status() const {
  UpdateStatus status;
  if (pending_) status.pending_version = pending_->version;
  status.status = message_;
  status.busy = busy_;
  status.can_install = update::install_kind().has_value();
  return status;
}

void Updates::check(bool manual, UpdateCallback done) {
  // A call made while busy is dropped, and its `done` is not called.
  if (busy_) return;
  busy_ = true;
  // The worker gets its own copy of the options and touches no member.
  auto check = logged<CheckResult>([options = options_] {
    const auto kind = update::install_kind();
    return update::check(options.site_root, kind ? kind->key : "arch", options.agent, base::app_version);
  });
  // The coroutine holds a shared pointer to this object, which must therefore already be owned by
  // one.
  tasks_.spawn(checked(shared_from_this(), std::move(check), manual, std::move(done)));
}

void Updates::install(UpdateCallback done) {
  if (!pending_ || busy_) return;
  busy_ = true;
  message_ = trf("Скачивание и установка {}…", pending_->version);
  auto install = logged<Done>([found = *pending_, agent = options_.agent] {
    return update::install(found, update::update_directory(), update::install_kind(), agent);
  });
  tasks_.spawn(installed(shared_from_this(), std::move(install), std::move(done)));
}

void Updates::stop() {
  // The flag is what reaches work already on a worker thread; the timers go before the abort so
  // that they spawn nothing new.
  stopping_->store(true);
  first_timer_.disconnect();
  daily_timer_.disconnect();
  tasks_.abort();
}

asio::awaitable<void> Updates::checked(std::shared_ptr<Updates> self, std::function<CheckResult()> check, bool manual,
                                       UpdateCallback done) {
  auto received = co_await glib_bridge::in_worker(std::move(check));
  CheckResult result = received ? std::move(*received) : CheckResult(base::unexpected(std::string(kTaskLost)));
  self->busy_ = false;
  Done outcome;
  // A failed check leaves `pending_` alone, so an update found earlier can still be installed; a
  // check that finds nothing forgets it.
  if (!result) {
    TQ_WARN(log, "update check: " + result.error());
    self->message_ = result.error();
    outcome = base::unexpected(result.error());
  } else if (!*result) {
    self->pending_.reset();
    // A timed check that finds nothing clears the message without a word to the user.
    self->message_ =
        manual ? std::optional<std::string>(std::string(tr("Установлена последняя версия."))) : std::nullopt;
  } else {
    auto& found = **result;
    TQ_INFO(log, "update available", base::log::kv("version", found.version));
    // Compared before `pending_` is overwritten: finding 1.3 again on the next tick stays quiet,
    // while 1.4 after 1.3 is announced.
    const bool is_new = !self->pending_ || self->pending_->version != found.version;
    self->message_.reset();
    self->pending_ = found;
    if (is_new) announce(*self->app_, found);
  }
  // Called last, with `busy_` already cleared, so the callback may start an install at once.
  if (done) done(std::move(outcome));
}

asio::awaitable<void> Updates::installed(std::shared_ptr<Updates> self, std::function<Done()> install,
                                         UpdateCallback done) {
  auto received = co_await glib_bridge::in_worker(std::move(install));
  Done result = received ? std::move(*received) : Done(base::unexpected(std::string(kTaskLost)));
  if (result) {
    self->message_ = std::string(tr("Установлено — перезапуск…"));
    TQ_INFO(log, "update installed, restarting");
    // Still busy: a second install must not start while the restart does. systemctl is waited
    // for, so the restart runs off the GTK thread too.
    auto restart = logged<base::Result<bool, std::string>>([pid = ::getpid()] { return update::restart_daemon(pid); });
    auto restarted = co_await glib_bridge::in_worker(std::move(restart));
    self->busy_ = false;
    // Two layers: an empty optional means the task threw, and is turned into an error here so that
    // the tests below can look inside.
    if (!restarted) restarted = base::unexpected(std::string(kTaskLost));
    // An error becomes the result of the whole install, true quits this process, and false leaves
    // it running with the restart message still shown.
    if (!*restarted) {
      result = base::unexpected(restarted->error());
    } else if (**restarted) {
      self->app_->quit();
    }
  } else {
    self->busy_ = false;
  }
  // Tested again instead of in the branch above, as a failed restart also ends here. `pending_` is
  // kept, so the install can be tried again.
  if (!result) {
    self->message_ = trf("Не получилось: {}", result.error());
    TQ_WARN(log, "update: " + result.error());
  }
  if (done) done(std::move(result));
}

}  // namespace tarnquill::daemon
