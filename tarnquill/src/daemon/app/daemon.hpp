#pragma once
// The daemon's state: owned by the GTK thread and shared by reference counting among its
// callbacks and local coroutines. Runtime tasks get only the thread-safe SessionDeps and report
// back over channels.
#include "daemon/core/settings_host.hpp"
#include "daemon/app/settings_saves.hpp"
#include "daemon/app/updates.hpp"
#include "daemon/core/deps.hpp"
#include "daemon/core/pairing_job.hpp"
#include "daemon/core/phone_sessions.hpp"
#include "daemon/core/task_set.hpp"
#include "daemon/core/tray_command.hpp"
#include "glib_bridge/executor.hpp"
#include "mirror/audio.hpp"
#include "mirror/error.hpp"
#include "mirror/webcam.hpp"
#include "phone_link/files.hpp"

#include "base/runtime.hpp"
#include "base/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::notifications {
class NotificationService;
}

namespace tarnquill::daemon {

namespace asio = boost::asio;

// A file send's end: the sent file's name once the phone confirmed it, else the error's text.
using SendOutcome = base::Result<std::filesystem::path, std::string>;

// One phone connected over the link, kept under its link id while its connection lives, with
// the connection's tasks (its clipboard bridge and file receiver).
struct LinkPhoneEntry {
  std::string key;  // its adb serial when that is a configured phone, else "link:" and the id
  std::string name;
  std::optional<std::string> serial;
  std::uint64_t generation = 0;
  base::Sender<proto::Envelope> outgoing;
  base::Sender<proto::Envelope> file_out;
  std::shared_ptr<phone_link::files::Confirmations> confirmations;
  std::vector<base::Task<void>> tasks;

  bool matches(std::string_view s) const { return key == s || (serial && *serial == s); }
};

class Daemon final : public SettingsHost, public std::enable_shared_from_this<Daemon> {
public:
  Daemon(base::Runtime& runtime, glib_bridge::Executor main, Glib::RefPtr<Gtk::Application> app, SessionDeps deps,
         std::shared_ptr<SettingsSaves> settings,
         base::Sender<discovery::supervisor::KnownChange> supervisor_changes, bool mirror_available);

  // SettingsHost.
  std::vector<PhoneRow> phones() override;
  void forget_phone(const std::string& serial) override;
  void pair_adb_qr(discovery::pairing::QrCredentials credentials, PairingCallback done) override;
  void pair_adb_code(std::string code, std::optional<std::string> addr, PairingCallback done) override;
  std::vector<NotifyingApp> notification_apps() override;
  std::shared_ptr<config::Config> config() override { return settings_->config(); }
  bool edit_config(config::Store::Change change) override;
  void open_phone_bluetooth(const std::string& serial) override;
  std::optional<phone_link::LinkPairingOffer> start_link_pairing(LinkPairingListener listener) override;
  void cancel_link_pairing() override;
  void set_full_mode(const std::string& serial, bool on) override;
  void restart_on_phone(const std::string& serial) override;
  std::optional<std::uint16_t> link_port() override;
  std::vector<phone_link::LinkPhoneCheck> link_phone_checks() override;
  bool find_phone(const std::string& serial, bool ring) override;
  void toggle_webcam(const std::string& serial) override;
  UpdateStatus update_status() override;
  void check_updates_now(UpdateCallback done) override;
  void install_update(UpdateCallback done) override;

  // Spawns the phone's session task, aborting an older one of the same serial.
  void start_session(const std::string& serial);
  void start_pairing(PairingJob job, PairingCallback done);
  // Opens or presents the phone's mirror window; an empty serial is the only running session.
  void open_mirror(const std::string& serial);
  // The "settings" action and every later activation.
  void open_settings();
  // A tray menu item or the tray's activation, on the GTK thread.
  void on_tray_command(TrayCommand command);

  // The link's events, one at a time in their order, until the link server is gone.
  static asio::awaitable<void> link_event_loop(std::shared_ptr<Daemon> self,
                                               base::Receiver<phone_link::LinkEvent> events);
  // Warns once when a firewall keeps phones off the link port.
  void firewall_check(std::uint16_t port);

  // Runs `body` on the GTK thread, kept until it ends or the daemon stops.
  void spawn_local(asio::awaitable<void> body);
  // Tells the supervisor of a phone added or forgotten, waiting for room in its channel.
  void notify_supervisor(discovery::supervisor::KnownChange change);
  void mark_tray_dirty();
  void set_notifications(std::shared_ptr<notifications::NotificationService> service) {
    notifications_ = std::move(service);
  }

  // On the way out: starts writing the settings changes not yet saved (a later change is saved at
  // once), aborts every session task and waits up to `limit` for them to end, drops the link phones,
  // stops the link server and aborts the GTK-side tasks.
  void stop(std::chrono::milliseconds limit);
  // Whether every GTK-side task and the last save have ended.
  bool local_ended() const;

  const SessionDeps& deps() const { return deps_; }
  base::Runtime& runtime() { return runtime_; }
  const Glib::RefPtr<Gtk::Application>& app() const { return app_; }
  // The updater's state (updates.cpp).
  Updates& updates() { return updates_; }

private:
  void on_link_event(phone_link::LinkEvent event);
  void on_paired(phone_link::LinkPhone phone);
  void on_connected(phone_link::LinkEvent::Connected connected);
  void on_pairing_closed();
  static asio::awaitable<void> received_file_notices(Glib::RefPtr<Gtk::Application> app,
                                                     base::Receiver<std::filesystem::path> paths, std::string name);
  static asio::awaitable<void> link_phone_watch(std::shared_ptr<Daemon> self, std::string id,
                                                std::uint64_t generation,
                                                base::OneshotReceiver<std::uint64_t> disconnected);
  // `pairing` is held here: it ends with the wait for its result.
  static asio::awaitable<void> pairing_result(std::shared_ptr<Daemon> self, base::Task<void> pairing,
                                              base::OneshotReceiver<PairingResult> reply, PairingCallback done);
  const LinkPhoneEntry* find_link_phone(std::string_view serial) const;
  void toggle_audio(const std::string& serial);
  void choose_file_to_send(const std::string& serial);
  static void on_send_file_response(GtkNativeDialog* dialog, int response, void* data);
  // `sending` is held here: it ends with the wait for its outcome.
  static asio::awaitable<void> file_sent_result(Glib::RefPtr<Gtk::Application> app, base::Task<void> sending,
                                                base::OneshotReceiver<SendOutcome> reply, std::string name);
  // Keeps a link connection's tasks that are still running after its entry went: their inputs
  // have closed, so they end by themselves.
  void keep_ending(LinkPhoneEntry& entry);
  // The serials whose sound or webcam bridge still runs.
  std::set<std::string> running_audio() const;
  std::set<std::string> running_webcams() const;
  // A bridge that ends by itself turns its tray item off: while one runs, the bridges are looked
  // at every second and the tray is told when the running set changed.
  void watch_bridges();
  bool check_bridges();

  base::Runtime& runtime_;
  glib_bridge::Executor main_;
  Glib::RefPtr<Gtk::Application> app_;
  SessionDeps deps_;
  std::shared_ptr<SettingsSaves> settings_;
  base::Sender<discovery::supervisor::KnownChange> supervisor_changes_;
  bool mirror_available_;
  PhoneSessions sessions_;
  // Runtime tasks of the daemon's own: switching Bluetooth on on a phone.
  TaskSet phone_tasks_;
  // The tasks of link connections that have ended.
  TaskSet ending_links_;
  // A weak reference to each phone's window: a closed window is freed, and another phone's window
  // may be made at its address later.
  class WindowRef {
  public:
    explicit WindowRef(Gtk::Window& window) { g_weak_ref_init(&ref_, window.gobj()); }
    ~WindowRef() { g_weak_ref_clear(&ref_); }
    WindowRef(const WindowRef&) = delete;
    WindowRef& operator=(const WindowRef&) = delete;
    // Presents the window while it lives and is shown; false once it was closed.
    bool present(const Glib::RefPtr<Gtk::Application>& app);

  private:
    GWeakRef ref_;
  };
  std::map<std::string, std::unique_ptr<WindowRef>> mirror_windows_;
  std::map<std::string, LinkPhoneEntry> link_phones_;
  std::map<std::string, mirror::audio::AudioPlayback> audio_;
  std::map<std::string, mirror::webcam::Webcam> webcams_;
  sigc::connection bridge_watch_;
  std::set<std::string> shown_audio_;
  std::set<std::string> shown_webcams_;
  std::optional<LinkPairingListener> link_pairing_listener_;
  std::vector<base::Task<void>> local_;
  std::shared_ptr<notifications::NotificationService> notifications_;
  Updates updates_;
};

// A mirror window's later failure.
void on_mirror_closed(mirror::Error error);

// The known phones: the keys of the devices map, in its order.
std::vector<std::string> known_serials(const config::Config& config);

}  // namespace tarnquill::daemon
