#include "daemon/app/run.hpp"

#include "bluetooth/pairing.hpp"
#include "config/paths.hpp"
#include "console.hpp"
#include "core/stale_forwards.hpp"
#include "daemon/activate.hpp"
#include "daemon/app/daemon.hpp"
#include "daemon/core/phone_session.hpp"
#include "daemon/tray/icon_files.hpp"
#include "daemon/tray/tray.hpp"
#include "glib_bridge/worker.hpp"
#include "leftovers.hpp"
#include "mirror/window.hpp"
#include "notifications.hpp"
#include "settings/style.hpp"
#include "test_hooks.hpp"

#include "base/log.hpp"
#include "base/stop_signals.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <giomm/simpleaction.h>
#include <glib-unix.h>

#include <fmt/format.h>

#include <csignal>
#include <thread>

namespace tarnquill::daemon {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using discovery::supervisor::KnownChange;

auto& log = base::log::target("tarnquill::daemon");
auto& link_log = base::log::target("tarnquill::link");

// One rebuild of the rows for each TrayDirty, handed to the tray, until every sender is gone.
asio::awaitable<void> tray_refresh_loop(base::Receiver<TrayDirty> dirty, std::shared_ptr<tray::Tray> tray,
                                        std::shared_ptr<Daemon> daemon) {
  while (auto message = co_await dirty.recv()) tray->set_phones(daemon->phones());
}

std::shared_ptr<tray::Tray> start_tray(const Glib::RefPtr<Gtk::Application>& app, const std::shared_ptr<Daemon>& daemon) {
  auto bus = app->get_dbus_connection();
  if (!bus) {
    TQ_WARN(log, "tray unavailable: no session bus");
    return nullptr;
  }
  try {
    return std::make_shared<tray::Tray>(bus, daemon->phones(), [weak = std::weak_ptr<Daemon>(daemon)](TrayCommand c) {
      if (auto d = weak.lock()) d->on_tray_command(std::move(c));
    });
  } catch (const Glib::Error& e) {
    TQ_WARN(log, std::string("tray unavailable: ") + e.what());
    return nullptr;
  }
}

std::shared_ptr<phone_link::LinkServer> start_link(base::Runtime& runtime, const config::Config& config,
                                                   base::Receiver<phone_link::LinkEvent>& events) {
  const auto path = config::config_path();
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto identity = phone_link::LinkIdentity::load_or_create(dir, g_get_host_name());
  if (!identity) {
    TQ_WARN(link_log, "own link unavailable: " + identity.error().display());
    return nullptr;
  }
  std::vector<phone_link::LinkPhone> paired;
  for (const auto& record : config.link.paired) paired.push_back(phone_link::LinkPhone::from_config(record));
  auto server = runtime.block_on(
      phone_link::LinkServer::start(runtime.executor(), std::move(*identity), config.link.port, std::move(paired)));
  if (!server) {
    TQ_WARN(link_log, "own link unavailable (port busy?): " + server.error().display(),
            base::log::kv("port", config.link.port));
    return nullptr;
  }
  auto shared = std::make_shared<phone_link::LinkServer>(std::move(*server));
  events = shared->take_events();
  return shared;
}

asio::awaitable<void> wait_ended(const base::Task<void>& task, std::chrono::milliseconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  co_await (task.wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// The loop no longer runs: lets the aborts of the GTK-side tasks, queued on the main context,
// and the last save's result run until every task has ended or the limit passes.
void drain_main_context(const std::function<bool()>& all_ended, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// SIGTERM, SIGINT and SIGHUP (a closed terminal) quit the main loop while this lives: each runs
// the same orderly stop as the tray's "quit".
class QuitOnSignals {
public:
  explicit QuitOnSignals(Gtk::Application& app) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) sources_.push_back(g_unix_signal_add(number, quit, &app));
    base::stop_signals::release();
  }
  ~QuitOnSignals() {
    for (const guint source : sources_) g_source_remove(source);
  }
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

private:
  static gboolean quit(gpointer data) {
    static_cast<Gtk::Application*>(data)->quit();
    return G_SOURCE_CONTINUE;
  }

  std::vector<guint> sources_;
};

// What `start` made, for `stop`.
struct Services {
  base::Task<void> supervisor;
  std::shared_ptr<phone_link::LinkServer> link;
  std::shared_ptr<Daemon> daemon;
  std::shared_ptr<notifications::NotificationService> notifications;
  std::shared_ptr<tray::Tray> tray;
  std::size_t known = 0;
};

// The link server, the reconnect supervisor, the daemon with its phone sessions, the
// notification mirror and the tray.
Services start(base::Runtime& runtime, const Glib::RefPtr<Gtk::Application>& app, const glib_bridge::MainContext& main,
               adb_client::AdbClient adb, config::Config config, std::shared_ptr<const core::Artifacts> artifacts,
               const RunOptions& options) {
  Services services;
  auto ex = runtime.executor();

  auto [changes_tx, changes_rx] = base::channel<KnownChange>(ex, 4);
  discovery::supervisor::StatusSender statuses(discovery::supervisor::StatusMap{});
  auto status_rx = statuses.subscribe(ex);
  auto [feeds_tx, feeds_rx] = base::channel<NotificationFeed>(ex, base::unbounded);
  // Read by the tray's refresh loop.
  auto [dirty_tx, dirty_rx] = base::channel<TrayDirty>(ex, base::unbounded);

  const auto known = known_serials(config);
  services.known = known.size();

  base::Receiver<phone_link::LinkEvent> link_events;
  services.link = start_link(runtime, config, link_events);

  // Before the first session: what a killed daemon had forwarded stays with the adb server.
  runtime.block_on(core::session::remove_stale_forwards(adb));
  services.supervisor = base::Task<void>::spawn(
      ex, run_supervisor(discovery::supervisor::run(adb, known, std::move(changes_rx), std::move(statuses))));

  const auto elements = mirror::window::check_elements();
  if (!elements) TQ_WARN(log, "mirror windows unavailable: " + elements.error().display());

  auto clipboard = core::clipboard::start(std::chrono::milliseconds(500),
                                          std::make_shared<core::clipboard::WaylandClipboard>(), runtime);

  SessionDeps deps{adb,      std::move(artifacts), std::move(clipboard), std::make_shared<Registry>(), status_rx,
                   feeds_tx, dirty_tx,             services.link};
  auto settings = std::make_shared<SettingsSaves>(std::move(config), options.save_delay, options.lock_wait);
  auto daemon = std::make_shared<Daemon>(runtime, main.get_executor(), app, std::move(deps), std::move(settings),
                                         changes_tx, elements.has_value(), options.updates);
  daemon->start(known, std::move(link_events));
  daemon->firewall_check();

  auto spawn = [weak = std::weak_ptr<Daemon>(daemon)](asio::awaitable<void> body) {
    if (auto d = weak.lock()) d->spawn_local(std::move(body));
  };
  if (auto service = notifications::NotificationService::start(app, daemon->config(), spawn); service) {
    services.notifications = *service;
    daemon->set_notifications(services.notifications);
    daemon->spawn_local(notification_feed_loop(std::move(feeds_rx), services.notifications));
  } else {
    TQ_WARN(log, "desktop notifications unavailable: " + service.error());
  }
  services.tray = start_tray(app, daemon);
  if (services.tray) daemon->spawn_local(tray_refresh_loop(std::move(dirty_rx), services.tray, daemon));
  services.daemon = std::move(daemon);
  return services;
}

// What the desktop and later commands reach: the install button of the update notification,
// files received, the settings window, a phone's mirror window, and any later activation.
void add_actions(const Glib::RefPtr<Gtk::Application>& app, const std::shared_ptr<Daemon>& daemon) {
  auto install = Gio::SimpleAction::create("update-install");
  install->signal_activate().connect([weak = std::weak_ptr<Daemon>(daemon)](const Glib::VariantBase&) {
    if (auto d = weak.lock()) d->install_update(nullptr);
  });
  app->add_action(install);

  auto open_uri = Gio::SimpleAction::create("open-uri", Glib::VariantType("s"));
  open_uri->signal_activate().connect([](const Glib::VariantBase& parameter) {
    if (!parameter.gobj() || !parameter.is_of_type(Glib::VariantType("s"))) return;
    const auto uri = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(parameter).get();
    try {
      Gio::AppInfo::launch_default_for_uri(uri);
    } catch (const Glib::Error&) {
      // Nothing opens a URI no application handles.
    }
  });
  app->add_action(open_uri);

  auto settings = Gio::SimpleAction::create("settings");
  settings->signal_activate().connect([weak = std::weak_ptr<Daemon>(daemon)](const Glib::VariantBase&) {
    if (auto d = weak.lock()) d->open_settings();
  });
  app->add_action(settings);

  auto mirror_action = Gio::SimpleAction::create("mirror", Glib::VariantType("s"));
  mirror_action->signal_activate().connect([weak = std::weak_ptr<Daemon>(daemon)](const Glib::VariantBase& parameter) {
    auto d = weak.lock();
    if (!d) return;
    std::string serial;
    if (parameter.gobj() && parameter.is_of_type(Glib::VariantType("s"))) {
      serial = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(parameter).get();
    }
    d->open_mirror(serial);
  });
  app->add_action(mirror_action);

  auto first_activation = std::make_shared<bool>(true);
  app->signal_activate().connect([weak = std::weak_ptr<Daemon>(daemon), first_activation] {
    // The application's own start activates it once; that one opens nothing.
    if (*first_activation) {
      *first_activation = false;
      return;
    }
    if (auto d = weak.lock()) d->open_settings();
  });
}

// Every session closed, its forwards removed, before the runtime ends; then the supervisor, and
// the GTK-side tasks given the main context until they have ended.
void stop(base::Runtime& runtime, const Glib::RefPtr<Gtk::Application>& app, Services& services,
          const RunOptions& options) {
  services.daemon->stop(options.stop_limit);
  for (const char* action : {"update-install", "open-uri", "settings", "mirror"}) app->remove_action(action);
  services.supervisor.abort();
  runtime.block_on(wait_ended(services.supervisor, options.stop_limit));
  drain_main_context([&] { return services.daemon->local_ended(); }, options.stop_limit);
  // A download ends at the stop; a probe or a lock wait within its own limit.
  if (!glib_bridge::wait_for_workers(options.stop_limit)) TQ_WARN(log, "stop: work on a worker thread still runs");
  // The icon files it wrote go before the daemon does; no task is left to use them.
  if (services.notifications) services.notifications->stop();
  services.notifications.reset();
  services.tray.reset();
  services.daemon.reset();
  services.link.reset();
}

}  // namespace

void console_line(const std::string& text) { base::log::print_line(text); }

std::chrono::milliseconds save_delay_option() {
#ifdef TQ_TEST_HOOKS
  if (auto ms = env_number("TQ_TEST_SAVE_DELAY_MS")) return std::chrono::milliseconds(*ms);
#endif
  return std::chrono::milliseconds(500);
}

std::chrono::milliseconds lock_wait_option() {
#ifdef TQ_TEST_HOOKS
  if (auto ms = env_number("TQ_TEST_LOCK_WAIT_MS")) return std::chrono::milliseconds(*ms);
#endif
  return config::kLockWait;
}

base::Result<void, base::Error> run(base::Runtime& runtime, adb_client::AdbClient adb, config::Config config,
                                    std::shared_ptr<const core::Artifacts> artifacts, RunOptions options) {
  auto app = Gtk::Application::create(kDaemonBusName);
  try {
    app->register_application();
  } catch (const Glib::Error& e) {
    return base::unexpected(base::Error(fmt::format("registering the application: {}", e.what())));
  }
  if (app->is_remote()) {
    app->activate();
    // The activation is only queued on the bus: it must leave before this process does.
    if (auto bus = app->get_dbus_connection()) bus->flush_sync();
    console_line("a tarnquill daemon is already running \u2014 opened its settings");
    return {};
  }
  // Before the first window: a copy not installed draws its icon into the cache.
  icon::ensure_in_display_theme();
  // The one daemon of this user: whatever an earlier one killed mid-write left is ours to remove.
  remove_leftovers();
  // Before the first text layout, so Pango's font map sees the stylesheet's fonts.
  style::install_fonts();

  glib_bridge::MainContext main_context;
  auto services = start(runtime, app, main_context, std::move(adb), std::move(config), std::move(artifacts), options);
  add_actions(app, services.daemon);
  {
    QuitOnSignals signals(*app.get());
    app->hold();
    console_line(fmt::format(
        "daemon running for {} known phone(s); tray menu or `tarnquill mirror [serial]` opens a window",
        services.known));
    app->run(0, nullptr);
    app->release();
    // A pairing attempt still open puts the Bluetooth adapter back as it found it.
    bluetooth::end_open_attempts();
  }
  stop(runtime, app, services, options);
  return {};
}

}  // namespace tarnquill::daemon
