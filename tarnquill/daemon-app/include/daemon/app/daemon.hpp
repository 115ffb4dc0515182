#pragma once
// The daemon's state on the GTK thread, shared by reference counting among its callbacks and
// local coroutines: the phones' session tasks and pairings here, the link phones, the media
// bridges, the mirror windows, the updater and the settings in classes of their own, each owning
// its state and tasks. The settings window reaches them through SettingsHost. Runtime tasks get
// only the thread-safe SessionDeps and report back over channels.
#include "daemon/app/link_phones.hpp"
#include "daemon/app/media_bridges.hpp"
#include "daemon/app/mirror_windows.hpp"
#include "daemon/app/settings_saves.hpp"
#include "daemon/app/updates.hpp"
#include "daemon/core/deps.hpp"
#include "daemon/core/pairing_job.hpp"
#include "daemon/core/phone_sessions.hpp"
#include "daemon/core/task_set.hpp"
#include "daemon/core/tray_command.hpp"
#include "glib_bridge/executor.hpp"

#include "base/runtime.hpp"
#include "base/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtkmm/application.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill::notifications {
class NotificationService;
}

namespace tarnquill::daemon {

namespace asio = boost::asio;

class Daemon final : public SettingsHost, public std::enable_shared_from_this<Daemon> {
public:
  Daemon(base::Runtime& runtime, glib_bridge::Executor main, Glib::RefPtr<Gtk::Application> app, SessionDeps deps,
         std::shared_ptr<SettingsSaves> settings, base::Sender<discovery::supervisor::KnownChange> supervisor_changes,
         bool mirror_available, UpdateOptions update_options);

  // SettingsHost.
  std::vector<PhoneRow> phones() override;
  void forget_phone(const std::string& serial) override;
  void pair_adb_qr(discovery::pairing::QrCredentials credentials, PairingCallback done) override;
  void pair_adb_code(std::string code, std::optional<std::string> addr, PairingCallback done) override;
  std::vector<NotifyingApp> notification_apps() override;
  std::shared_ptr<config::Config> config() override { return settings_->config(); }
  bool edit_config(config::Store::Change change) override { return settings_->edit(std::move(change)); }
  void open_phone_bluetooth(const std::string& serial) override;
  std::optional<phone_link::LinkPairingOffer> start_link_pairing(LinkPairingListener listener) override {
    return links_->start_pairing(std::move(listener));
  }
  void cancel_link_pairing() override { links_->cancel_pairing(); }
  void set_full_mode(const std::string& serial, bool on) override;
  void restart_on_phone(const std::string& serial) override;
  std::optional<std::uint16_t> link_port() override { return links_->port(); }
  std::vector<phone_link::LinkPhoneCheck> link_phone_checks() override { return links_->checks(); }
  bool find_phone(const std::string& serial, bool ring) override { return links_->find_phone(serial, ring); }
  void toggle_webcam(const std::string& serial) override { bridges_->toggle_webcam(serial); }
  UpdateStatus update_status() override { return updates_->status(); }
  void check_updates_now(UpdateCallback done) override { updates_->check(true, std::move(done)); }
  void install_update(UpdateCallback done) override { updates_->install(std::move(done)); }

  // Spawns the session tasks of the known phones in full mode and arms the update checks; with
  // the link server, takes its events.
  void start(const std::vector<std::string>& known, base::Receiver<phone_link::LinkEvent> link_events);
  // Warns once when a firewall keeps phones off the link server's port.
  void firewall_check();
  // Opens or presents the phone's mirror window; an empty serial is the only running session.
  void open_mirror(const std::string& serial);
  // The "settings" action and every later activation.
  void open_settings();
  // A tray menu item or the tray's activation, on the GTK thread.
  void on_tray_command(TrayCommand command);
  // Runs `body` on the GTK thread, kept until it ends or the daemon stops.
  void spawn_local(asio::awaitable<void> body) { local_.spawn(std::move(body)); }
  void set_notifications(std::shared_ptr<notifications::NotificationService> service) {
    notifications_ = std::move(service);
  }

  // On the way out: starts writing the settings changes not yet saved (a later change is saved
  // at once), stops the update checks, aborts every session task and waits up to `limit` for
  // them to end, drops the link phones, stops the link server and the bridges and aborts the
  // GTK-side tasks.
  void stop(std::chrono::milliseconds limit);
  // Whether every GTK-side task and the last save have ended.
  bool local_ended() const;

private:
  // Spawns the phone's session task, aborting an older one of the same serial.
  void start_session(const std::string& serial) { sessions_.start(serial); }
  void start_pairing(PairingJob job, PairingCallback done);
  // `pairing` is held here: it ends with the wait for its result.
  static asio::awaitable<void> pairing_result(std::shared_ptr<Daemon> self, base::Task<void> pairing,
                                              base::OneshotReceiver<PairingResult> reply, PairingCallback done);
  // Tells the supervisor of a phone added or forgotten, waiting for room in its channel.
  void notify_supervisor(discovery::supervisor::KnownChange change);
  void mark_tray_dirty() { deps_.tray_dirty.try_send(TrayDirty{}); }

  base::Runtime& runtime_;
  Glib::RefPtr<Gtk::Application> app_;
  SessionDeps deps_;
  std::shared_ptr<SettingsSaves> settings_;
  base::Sender<discovery::supervisor::KnownChange> supervisor_changes_;
  PhoneSessions sessions_;
  // Runtime tasks of the daemon's own: switching Bluetooth on on a phone.
  TaskSet phone_tasks_;
  TaskSet local_;
  std::shared_ptr<LinkPhones> links_;
  std::shared_ptr<MediaBridges> bridges_;
  MirrorWindows windows_;
  std::shared_ptr<Updates> updates_;
  std::shared_ptr<notifications::NotificationService> notifications_;
};

// The known phones: the keys of the devices map, in its order.
std::vector<std::string> known_serials(const config::Config& config);

}  // namespace tarnquill::daemon
