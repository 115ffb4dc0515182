/*
 * Carries out the daemon's actions: starting and stopping phone sessions, pairing, forgetting
 * phones, opening mirror windows and shutting down. Settings are read and changed through
 * settings_, running sessions are looked up in the registry, and phones connected over the link
 * are found in link_phones_. Pairing runs on the runtime and hands its result to a coroutine that
 * spawn_local keeps on the GTK thread. On the way out stop comes first, then the main context is
 * driven until local_ended is true.
 */
#include "daemon/app/daemon.hpp"

#include "daemon/app/console.hpp"
#include "daemon/app/notifications.hpp"
#include "daemon/core/phone_session.hpp"
#include "mirror/window.hpp"
#include "settings/window.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tarnquill::daemon {

namespace {

using discovery::supervisor::KnownChange;

auto& log = base::log::target("tarnquill::daemon");

// Starts the key of a link phone that is no configured adb phone; the rest of the key is its link
// id.
constexpr std::string_view kLinkPrefix = "link:";

}  // namespace

std::vector<std::string> known_serials(const config::Config& config) {
  std::vector<std::string> serials;
  for (const auto& [serial, device] : config.devices) serials.push_back(serial);
  return serials;
}

// sessions_ is built from the member deps_, since the parameter of that type has been moved from
// by then. This relies on runtime_ and deps_ being declared before sessions_ in the class.
Daemon::Daemon(base::Runtime& runtime, glib_bridge::Executor main, Glib::RefPtr<Gtk::Application> app,
               SessionDeps deps, std::shared_ptr<SettingsSaves> settings,
               base::Sender<discovery::supervisor::KnownChange> supervisor_changes, bool mirror_available)
    : runtime_(runtime),
      main_(std::move(main)),
      app_(std::move(app)),
      deps_(std::move(deps)),
      settings_(std::move(settings)),
      supervisor_changes_(std::move(supervisor_changes)),
      mirror_available_(mirror_available),
      sessions_(runtime_.executor(), deps_),
      phone_tasks_(runtime_.executor()),
      ending_links_(runtime_.executor()) {}

// Finished tasks are swept out on each call, so the list does not grow with the number of tasks
// ever spawned.
void Daemon::spawn_local(asio::awaitable<void> body) {
  std::erase_if(local_, [](const base::Task<void>& t) { return t.finished(); });
  local_.push_back(base::Task<void>::spawn(asio::any_io_executor(main_), std::move(body)));
}

// Does not wait for room: the mark carries no data, it only says that the tray is out of date.
void Daemon::mark_tray_dirty() { deps_.tray_dirty.try_send(TrayDirty{}); }

void Daemon::notify_supervisor(KnownChange change) {
  // The lambda captures nothing on purpose. Its parameters are kept in the coroutine's frame,
  // while captures would die with the lambda at the end of this statement, before the send is
  // done.
  spawn_local([](base::Sender<KnownChange> tx, KnownChange change) -> asio::awaitable<void> {
    co_await tx.send(std::move(change));
  }(supervisor_changes_, std::move(change)));
}

bool Daemon::edit_config(config::Store::Change change) { return settings_->edit(std::move(change)); }

void Daemon::start_session(const std::string& serial) { sessions_.start(serial); }

// Finds a link phone by its key or by its adb serial. The pointer is into link_phones_ and holds
// only until that entry is erased, so it must not be kept across a suspension.
const LinkPhoneEntry* Daemon::find_link_phone(std::string_view serial) const {
  for (const auto& [id, entry] : link_phones_) {
    if (entry.matches(serial)) return &entry;
  }
  return nullptr;
}

// Gathers what the rows are made from: settings, registry, reconnect statuses, link phones and the
// running bridges. Link phones are reduced to key, name and serial, so their senders and tasks
// stay in here.
std::vector<PhoneRow> Daemon::phones() {
  std::vector<LinkPhoneView> views;
  for (const auto& [id, entry] : link_phones_) views.push_back({entry.key, entry.name, entry.serial});
  auto statuses = deps_.statuses;
  return collect_rows(*settings_->config(), *deps_.registry, statuses.borrow_and_update(), views, running_audio(),
                      running_webcams());
}

// Takes an adb serial or a "link:" key. The session is stopped before its registry entry goes, and
// the link ids are collected before the edit, which erases the very records they are read from;
// the link server needs them afterwards.
void Daemon::forget_phone(const std::string& serial) {
  sessions_.stop(serial);
  deps_.registry->remove(serial);
  std::vector<std::string> link_ids;
  const bool link_row = serial.starts_with(kLinkPrefix);
  for (const auto& record : settings_->config()->link.paired) {
    // For "link:ab" the record with id "ab" matches. An adb serial matches a link record that
    // carries it, so a phone paired both ways is forgotten in both places.
    const bool ours = link_row ? record.id == serial.substr(kLinkPrefix.size()) : record.serial == serial;
    if (ours) link_ids.push_back(record.id);
  }
  edit_config([serial, link_ids](config::Config& c) {
    c.devices.erase(serial);
    std::erase_if(c.link.paired, [&](const config::LinkPaired& p) {
      return std::find(link_ids.begin(), link_ids.end(), p.id) != link_ids.end();
    });
  });
  // Also ends the phone's live link connection; its watch then drops the entry.
  if (deps_.link) {
    for (const auto& id : link_ids) deps_.link->forget(id);
  }
  mark_tray_dirty();
  // The supervisor deals in adb serials, so the removal of a link row is not passed on to it.
  if (!link_row) notify_supervisor({KnownChange::Kind::Remove, serial});
  console_line(fmt::format("{}: removed", base::printable(base::cut_for_log(serial))));
}

void Daemon::pair_adb_qr(discovery::pairing::QrCredentials credentials, PairingCallback done) {
  start_pairing(PairingJob{PairingJob::Qr{std::move(credentials)}}, std::move(done));
}

void Daemon::pair_adb_code(std::string code, std::optional<std::string> addr, PairingCallback done) {
  start_pairing(PairingJob{PairingJob::Code{std::move(code), std::move(addr)}}, std::move(done));
}

// The pairing runs on the runtime, its answer is handled on the GTK thread. The coroutine owns the
// task and a shared pointer to the daemon, so the daemon outlives the wait; this needs a Daemon
// that is itself held by a shared_ptr.
void Daemon::start_pairing(PairingJob job, PairingCallback done) {
  auto [tx, rx] = base::oneshot<PairingResult>(runtime_.executor());
  auto pairing = base::Task<void>::spawn(runtime_.executor(), run_pairing(deps_.adb, std::move(job), std::move(tx)));
  spawn_local(pairing_result(shared_from_this(), std::move(pairing), std::move(rx), std::move(done)));
}

// Calls done once on each path that returns: with an error text when the task ended without an
// answer or the pairing failed, else with the serial.
asio::awaitable<void> Daemon::pairing_result(std::shared_ptr<Daemon> self, [[maybe_unused]] base::Task<void> pairing,
                                             base::OneshotReceiver<PairingResult> reply, PairingCallback done) {
  auto result = co_await reply.recv();
  if (!result) {
    done(base::unexpected(std::string("pairing task stopped")));
    co_return;
  }
  // The value holds the serial as alternative 0 and the error's text as alternative 1.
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
    // Waits for room in the channel, so the session starts only after the change has been handed
    // over.
    co_await self->supervisor_changes_.send(std::move(added_change));
    self->start_session(serial);
  }
  self->mark_tray_dirty();
  done(serial);
}

std::vector<NotifyingApp> Daemon::notification_apps() {
  std::vector<NotifyingApp> apps;
  // Until set_notifications has supplied a service the list is empty.
  if (!notifications_) return apps;
  for (auto& [package, name] : notifications::collect_apps(*notifications_)) apps.push_back({package, name});
  return apps;
}

// Does nothing when the lookup finds no phone. The lookup may resolve a text that is not the
// serial itself, such as an empty one, so the entry's own serial is passed on.
void Daemon::open_phone_bluetooth(const std::string& serial) {
  auto hit = deps_.registry->lookup(serial);
  if (!hit) return;
  phone_tasks_.spawn(enable_bluetooth_task(deps_.adb, hit->entry.serial));
}

// Without a link server there is no offer and the listener is dropped unused. Otherwise it
// replaces an earlier listener, so one at a time is told of the pairing.
std::optional<phone_link::LinkPairingOffer> Daemon::start_link_pairing(LinkPairingListener listener) {
  if (!deps_.link) return std::nullopt;
  auto offer = deps_.link->start_pairing();
  link_pairing_listener_ = std::move(listener);
  return offer;
}

// The listener is dropped here without being called.
void Daemon::cancel_link_pairing() {
  if (deps_.link) deps_.link->cancel_pairing();
  link_pairing_listener_.reset();
}

// The choice is stored only for a serial in the devices map; for another the settings stay as they
// are, but the session is started or stopped all the same.
void Daemon::set_full_mode(const std::string& serial, bool on) {
  edit_config([serial, on](config::Config& c) {
    if (auto it = c.devices.find(serial); it != c.devices.end()) it->second.full_mode = on;
  });
  // Switching off removes the registry entry only when stop reports that there was a session.
  if (on) {
    start_session(serial);
  } else if (sessions_.stop(serial)) {
    deps_.registry->remove(serial);
  }
  mark_tray_dirty();
}

// The old entry goes first, so a lookup does not find the ended session's ports while the new one
// starts. start_session itself aborts the older task.
void Daemon::restart_on_phone(const std::string& serial) {
  deps_.registry->remove(serial);
  start_session(serial);
  mark_tray_dirty();
}

std::optional<std::uint16_t> Daemon::link_port() {
  if (!deps_.link) return std::nullopt;
  return deps_.link->port();
}

// A link phone counts as online while it has an entry in link_phones_, whose keys are the link
// ids.
std::vector<phone_link::LinkPhoneCheck> Daemon::link_phone_checks() {
  if (!deps_.link) return {};
  std::set<std::string> online;
  for (const auto& [id, entry] : link_phones_) online.insert(id);
  return collect_link_phone_checks(*settings_->config(), online, *deps_.link);
}

// The result tells whether the phone is connected over the link. The request is sent without
// waiting, and no confirmation from the phone is looked for.
bool Daemon::find_phone(const std::string& serial, bool ring) {
  const auto* entry = find_link_phone(serial);
  if (!entry) return false;
  proto::Envelope envelope;
  envelope.mutable_find_phone()->set_ring(ring);
  entry->outgoing.try_send(std::move(envelope));
  TQ_INFO(log, "find phone", base::log::kv("phone", base::cut_for_log(entry->name)), base::log::kv("ring", ring));
  return true;
}

void Daemon::open_settings() { settings::open_window(app_, shared_from_this()); }

// Tries a window that is already open before making a new one. Windows are kept under the key the
// registry resolved, not under the text asked for, so an empty serial and the phone's own serial
// lead to the same window.
void Daemon::open_mirror(const std::string& serial) {
  auto hit = deps_.registry->lookup(serial);
  if (!hit) {
    const auto* link = find_link_phone(serial);
    // A phone known only over the link has no adb session to mirror, so the settings open instead
    // of a warning being logged.
    if (serial.starts_with(kLinkPrefix) || (link && link->key == serial && !link->serial)) {
      app_->activate_action("settings");
      return;
    }
    TQ_WARN(log, "mirror: no connected phone matches (several connected? pass the serial)",
            base::log::kv("wanted", base::cut_for_log(serial)));
    return;
  }
  const std::string& key = hit->key;
  if (auto it = mirror_windows_.find(key); it != mirror_windows_.end()) {
    // False means the window has been closed since: its stale reference is dropped and a new
    // window is opened below.
    if (it->second->present(app_)) return;
    mirror_windows_.erase(it);
  }
  if (!mirror_available_) {
    TQ_WARN(log, "mirror: GStreamer plugins missing, see the warning at startup");
    return;
  }
  mirror::MirrorOptions options;
  options.title = "TarnQuill \u2014 " + hit->entry.model;
  const auto& video = settings_->config()->video;
  options.max_size = video.max_size;
  options.bit_rate = video.bit_rate;
  options.max_fps = video.max_fps;
  options.video_port = hit->entry.ports.video;
  // The sender is copied into the callback, because the window goes on using it after hit is gone.
  mirror::ControlSender control = [sender = hit->entry.control](proto::Envelope e) { sender.send(std::move(e)); };
  auto on_closed = std::make_shared<std::function<void(mirror::Error)>>(on_mirror_closed);
  auto opened = mirror::window::open(app_, runtime_.executor(), std::move(control), options, std::move(on_closed));
  if (!opened) {
    TQ_WARN(log, "mirror: " + opened.error().display());
    return;
  }
  // Held through a pointer because GLib tracks a GWeakRef by its address, so it must not be moved
  // once initialised.
  mirror_windows_[key] = std::make_unique<WindowRef>(**opened);
}

bool Daemon::WindowRef::present(const Glib::RefPtr<Gtk::Application>& app) {
  // Gives a strong reference or null. The object therefore stays valid during the checks, and the
  // unref at the end has to be reached whether or not the window is shown.
  auto* object = static_cast<GtkWindow*>(g_weak_ref_get(&ref_));
  if (!object) return false;
  // A destroyed window may live on a little while something holds it: it is no longer the app's.
  const auto windows = app->get_windows();
  auto* window = Glib::wrap(object);
  const bool shown = std::find(windows.begin(), windows.end(), window) != windows.end();
  if (shown) window->present();
  g_object_unref(object);
  return shown;
}

void on_mirror_closed(mirror::Error error) { TQ_WARN(log, "mirror window closed: " + error.display()); }

void Daemon::stop(std::chrono::milliseconds limit) {
  // First, so that no change is lost to a kill after the stop signal.
  settings_->stop();
  // Each aborted task closes its session, its forwards removed, before it ends.
  runtime_.block_on(sessions_.stop_all(limit));
  phone_tasks_.abort();
  // Dropping an entry aborts its connection's tasks.
  link_phones_.clear();
  ending_links_.abort();
  // The main context is still driven after this, so the timer that looks at the bridges must not
  // fire again.
  bridge_watch_.disconnect();
  audio_.clear();
  webcams_.clear();
  link_pairing_listener_.reset();
  if (deps_.link) deps_.link->abort();
  // Their aborts run on the main context, which the caller drives until they have ended.
  for (auto& task : local_) task.abort();
}

// Finished tasks stay in the list until the next spawn_local, so each one is asked; an empty list
// counts as ended.
bool Daemon::local_ended() const {
  return settings_->idle() &&
         std::all_of(local_.begin(), local_.end(), [](const base::Task<void>& t) { return t.finished(); });
}

}  // namespace tarnquill::daemon
