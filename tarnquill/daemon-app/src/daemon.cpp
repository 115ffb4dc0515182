/*
 * Turns requests about a phone into work for the sessions, link phones, media bridges, windows and
 * settings that the daemon holds. A request typically edits the settings, starts or stops a
 * session, adjusts the registry and then marks the tray dirty. Pairing runs as a task on the
 * runtime, while a local coroutine waits for its answer and calls the requester back. After stop,
 * the caller keeps the main context running until local_ended is true.
 */
#include "daemon/app/daemon.hpp"

#include "console.hpp"
#include "daemon/core/phone_session.hpp"
#include "notifications.hpp"
#include "settings/window.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarnquill::daemon {

namespace {

using discovery::supervisor::KnownChange;

auto& log = base::log::target("tarnquill::daemon");

constexpr std::string_view kLinkPrefix = "link:";

}  // namespace

std::vector<std::string> known_serials(const config::Config& config) {
  std::vector<std::string> serials;
  for (const auto& [serial, device] : config.devices) serials.push_back(serial);
  return serials;
}

// The parameters deps and settings are moved from, so the later members are built from deps_ and
// settings_. Members are initialised in the order of their declaration, so these two must stay
// declared before the ones that read them.
Daemon::Daemon(base::Runtime& runtime, glib_bridge::Executor main, Glib::RefPtr<Gtk::Application> app,
               SessionDeps deps, std::shared_ptr<SettingsSaves> settings,
               base::Sender<discovery::supervisor::KnownChange> supervisor_changes, bool mirror_available,
               UpdateOptions update_options)
    : runtime_(runtime),
      app_(app),
      deps_(std::move(deps)),
      settings_(std::move(settings)),
      supervisor_changes_(std::move(supervisor_changes)),
      sessions_(runtime.executor(), deps_),
      phone_tasks_(runtime.executor()),
      local_(asio::any_io_executor(main)),
      links_(std::make_shared<LinkPhones>(runtime, main, app, deps_, settings_)),
      bridges_(std::make_shared<MediaBridges>(runtime.executor(), app, deps_.registry, settings_->config(),
                                              deps_.tray_dirty, mirror_available)),
      windows_(runtime.executor(), app, settings_->config(), mirror_available),
      updates_(std::make_shared<Updates>(std::move(update_options), main, app, settings_->config())) {}

void Daemon::start(const std::vector<std::string>& known, base::Receiver<phone_link::LinkEvent> link_events) {
  const auto& devices = settings_->config()->devices;
  for (const auto& serial : known) {
    // Only a device on record with full mode off is skipped; a serial without a record still gets
    // its session.
    if (auto it = devices.find(serial); it != devices.end() && !it->second.full_mode) continue;
    start_session(serial);
  }
  updates_->arm();
  if (deps_.link) links_->start(std::move(link_events));
}

void Daemon::firewall_check() {
  if (deps_.link) links_->firewall_check(deps_.link->port());
}

void Daemon::notify_supervisor(KnownChange change) {
  // The lambda captures nothing and takes the sender and the change as parameters, because the
  // coroutine frame keeps parameters. Captures would die with the temporary lambda while the send
  // may still be suspended.
  spawn_local([](base::Sender<KnownChange> tx, KnownChange change) -> asio::awaitable<void> {
    co_await tx.send(std::move(change));
  }(supervisor_changes_, std::move(change)));
}

std::vector<PhoneRow> Daemon::phones() {
  auto statuses = deps_.statuses;
  return collect_rows(*settings_->config(), *deps_.registry, statuses.borrow_and_update(), links_->views(),
                      bridges_->running_audio(), bridges_->running_webcams());
}

void Daemon::forget_phone(const std::string& serial) {
  sessions_.stop(serial);
  deps_.registry->remove(serial);
  std::vector<std::string> link_ids;
  // A row "link:abc" stands for the paired record with id "abc". Any other serial selects the
  // records that carry it, so one phone's ADB and link sides are forgotten together.
  const bool link_row = serial.starts_with(kLinkPrefix);
  for (const auto& record : settings_->config()->link.paired) {
    const bool ours = link_row ? record.id == serial.substr(kLinkPrefix.size()) : record.serial == serial;
    if (ours) link_ids.push_back(record.id);
  }
  // The ids are gathered before this edit, since it erases the records they come from, and
  // links_->forget still needs them afterwards.
  edit_config([serial, link_ids](config::Config& c) {
    c.devices.erase(serial);
    std::erase_if(c.link.paired, [&](const config::LinkPaired& p) {
      return std::find(link_ids.begin(), link_ids.end(), p.id) != link_ids.end();
    });
  });
  // Also ends the phone's live link connection; its watch then drops the entry.
  links_->forget(link_ids);
  mark_tray_dirty();
  if (!link_row) notify_supervisor({KnownChange::Kind::Remove, serial});
  console_line(fmt::format("{}: removed", base::printable(base::cut_for_log(serial))));
}

void Daemon::pair_adb_qr(discovery::pairing::QrCredentials credentials, PairingCallback done) {
  start_pairing(PairingJob{PairingJob::Qr{std::move(credentials)}}, std::move(done));
}

void Daemon::pair_adb_code(std::string code, std::optional<std::string> addr, PairingCallback done) {
  start_pairing(PairingJob{PairingJob::Code{std::move(code), std::move(addr)}}, std::move(done));
}

// Both ways of pairing meet here. The job runs on the runtime and answers through a oneshot
// channel; the local coroutine receives that answer and owns the task, so the task is not dropped
// while its reply is awaited.
void Daemon::start_pairing(PairingJob job, PairingCallback done) {
  auto [tx, rx] = base::oneshot<PairingResult>(runtime_.executor());
  auto pairing = base::Task<void>::spawn(runtime_.executor(), run_pairing(deps_.adb, std::move(job), std::move(tx)));
  spawn_local(pairing_result(shared_from_this(), std::move(pairing), std::move(rx), std::move(done)));
}

// The by-value self and pairing keep the daemon and the task alive across the waits. Each path
// that gets its turn after the reply calls done once, with the serial or with an error text.
asio::awaitable<void> Daemon::pairing_result(std::shared_ptr<Daemon> self, [[maybe_unused]] base::Task<void> pairing,
                                             base::OneshotReceiver<PairingResult> reply, PairingCallback done) {
  auto result = co_await reply.recv();
  if (!result) {
    done(base::unexpected(std::string("pairing task stopped")));
    co_return;
  }
  // The variant holds the serial at index 0 and the error text at index 1; std::get throws on the
  // wrong one, so ok() has to be asked first.
  if (!result->ok()) {
    done(base::unexpected(std::get<1>(std::move(result->value))));
    co_return;
  }
  const std::string serial = std::get<0>(std::move(result->value));
  // A serial already known changes nothing.
  if (self->edit_config([serial](config::Config& c) { c.remember_device(serial, std::nullopt); })) {
    // Named first: g++ 12 copies a braced temporary into a coroutine's by-value parameter bit for
    // bit, leaving the serial's text pointing into this frame.
    KnownChange added_change{KnownChange::Kind::Add, serial};
    co_await self->supervisor_changes_.send(std::move(added_change));
    self->start_session(serial);
  }
  // Reached for an already known serial too, so pairing such a phone again still reports success
  // to the requester.
  self->mark_tray_dirty();
  done(serial);
}

std::vector<NotifyingApp> Daemon::notification_apps() {
  std::vector<NotifyingApp> apps;
  // Without a notifications object there is nothing to collect from, and the list is empty.
  if (!notifications_) return apps;
  for (auto& [package, name] : notifications::collect_apps(*notifications_)) apps.push_back({package, name});
  return apps;
}

void Daemon::open_phone_bluetooth(const std::string& serial) {
  auto hit = deps_.registry->lookup(serial);
  if (!hit) return;
  // Uses the serial of the entry that was found, not the one asked for. phone_tasks_ owns the
  // task, so stop can abort it.
  phone_tasks_.spawn(enable_bluetooth_task(deps_.adb, hit->entry.serial));
}

void Daemon::set_full_mode(const std::string& serial, bool on) {
  edit_config([serial, on](config::Config& c) {
    if (auto it = c.devices.find(serial); it != c.devices.end()) it->second.full_mode = on;
  });
  if (on) {
    // Turning off removes the registry entry only if there was a session to stop; an entry without
    // one is left alone.
    start_session(serial);
  } else if (sessions_.stop(serial)) {
    deps_.registry->remove(serial);
  }
  mark_tray_dirty();
}

void Daemon::restart_on_phone(const std::string& serial) {
  // The entry goes before the session is started again, so that a lookup does not hand out the old
  // entry in between.
  deps_.registry->remove(serial);
  start_session(serial);
  mark_tray_dirty();
}

void Daemon::open_settings() { settings::open_window(app_, shared_from_this()); }

void Daemon::open_mirror(const std::string& serial) {
  auto hit = deps_.registry->lookup(serial);
  if (hit) {
    // A registry entry wins over the link. A phone known only through the link has no entry to
    // open a window on, so the settings open instead, and the warning is left for serials that
    // match neither.
    windows_.open(*hit);
  } else if (links_->link_only(serial)) {
    app_->activate_action("settings");
  } else {
    TQ_WARN(log, "mirror: no connected phone matches (several connected? pass the serial)",
            base::log::kv("wanted", base::cut_for_log(serial)));
  }
}

void Daemon::on_tray_command(TrayCommand command) {
  using Kind = TrayCommand::Kind;
  switch (command.kind) {
    case Kind::ShowScreen: open_mirror(command.serial); break;
    case Kind::ToggleAudio: bridges_->toggle_audio(command.serial); break;
    case Kind::ToggleWebcam: bridges_->toggle_webcam(command.serial); break;
    case Kind::SendFile: links_->choose_file_to_send(command.serial); break;
    case Kind::FindPhone: links_->find_phone(command.serial, true); break;
    case Kind::Settings: open_settings(); break;
    case Kind::Quit: app_->quit(); break;
  }
}

// Blocks the calling thread while the sessions end, with limit handed to stop_all. Tasks on the
// main context can still be ending when this returns, which is why local_ended exists.
void Daemon::stop(std::chrono::milliseconds limit) {
  // First, so that no change is lost to a kill after the stop signal.
  settings_->stop();
  updates_->stop();
  // Each aborted task closes its session, its forwards removed, before it ends.
  runtime_.block_on(sessions_.stop_all(limit));
  phone_tasks_.abort();
  links_->stop();
  bridges_->stop();
  // Their aborts run on the main context, which the caller drives until they have ended.
  local_.abort();
}

bool Daemon::local_ended() const {
  // The sessions are not asked about, because stop has already waited for them; these four end on
  // their own while the main context runs.
  return settings_->idle() && local_.ended() && links_->ended() && updates_->ended();
}

}  // namespace tarnquill::daemon
