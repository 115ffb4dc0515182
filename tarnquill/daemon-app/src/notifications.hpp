#pragma once
// The notification mirror: every connected phone's notifications as desktop notifications of
// the freedesktop notification server, kept in step with the phone, and the user's answers
// (actions, replies, dismissals) sent back. Everything here lives on the GTK thread.
#include "daemon/core/deps.hpp"
#include "daemon/core/notification_plan.hpp"

#include "base/channel.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "proto/messages.hpp"

#include <boost/asio/awaitable.hpp>
#include <giomm/dbusconnection.h>
#include <gtkmm/application.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnquill::notifications {

using proto::v1::Notification;

struct DeviceEntry {
  std::string name;
  base::Sender<proto::Envelope> sender;
  // The last record received for each key, shown or not: the one copy of its data.
  daemon::notification_plan::KnownNotifications known;
};

// A notification the server shows; its record is the phone's known one under `key`.
struct NotificationEntry {
  std::optional<int> inline_reply;
  std::string phone;
  std::string key;
  // Set once the user acted on it through an action or a reply.
  bool handled = false;
  // The cached icon file the server was given, if any.
  std::optional<std::string> icon;
};

class NotificationService : public std::enable_shared_from_this<NotificationService> {
public:
  // Runs a local task of the main loop, kept until it ends or the daemon stops.
  using Spawn = std::function<void(boost::asio::awaitable<void>)>;

  // Connects to the session bus, asks the server's capabilities, clears the icon cache and
  // subscribes to the server's signals. The error is the bus connection's.
  static base::Result<std::shared_ptr<NotificationService>, std::string> start(
      Glib::RefPtr<Gtk::Application> app, std::shared_ptr<config::Config> config, Spawn spawn);

  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;
  ~NotificationService();

  // A phone connection's notices; a phone that reconnects keeps what it had shown.
  void register_device(const std::string& phone, std::string name, base::Sender<proto::Envelope> sender,
                       base::Receiver<phone_link::PhoneNotice> notices);
  // Shows or updates one notification; the phone's oldest known one is closed and forgotten
  // when it has too many.
  boost::asio::awaitable<void> notify(std::string phone, Notification n);
  // A full list from the phone: closes what it no longer holds, shows what is new or changed
  // and recent (or already shown), and only remembers the rest.
  boost::asio::awaitable<void> apply_snapshot(std::string phone, std::vector<Notification> list);
  // Closes one notification.
  boost::asio::awaitable<void> close(std::string phone, std::string key);
  // The cached file of a PNG, written on first use; nothing for no bytes or a failed write.
  std::optional<std::string> icon_file(std::string_view png);
  // On the way out, once no task of ours runs: removes the icon files written.
  void stop();
  void send_to_device(const std::string& phone, proto::Envelope envelope);
  // One signal of the server's interface; only the server's current owner is heard.
  void on_signal(std::string_view sender, std::string_view name, GVariant* parameters);

  // What the settings window lists: package and app name, in package order.
  std::vector<std::pair<std::string, std::string>> apps() const;
  bool inline_reply() const { return inline_reply_; }

private:
  struct Private {};

public:
  NotificationService(Private, Glib::RefPtr<Gtk::Application> app, Glib::RefPtr<Gio::DBus::Connection> connection,
                      std::shared_ptr<config::Config> config, Spawn spawn, std::filesystem::path icon_dir,
                      bool inline_reply);

private:
  void subscribe();
  void open_mirror(const std::string& phone);
  // Stores the record as the phone's newest, closing the one forgotten to make room.
  boost::asio::awaitable<void> remember(const std::string& phone, Notification n);
  const Notification* record(const std::string& phone, const std::string& key) const;
  bool muted(const std::string& package) const;
  void hold_icon(const std::string& path);
  void release_icon(const std::optional<std::string>& path);
  // Stores the entry under the id; an entry stored there before lets go of its icon.
  void put_entry(std::uint32_t id, NotificationEntry entry);
  void drop_entry(std::uint32_t id);
  // Acts on a signal from the server about a notification of ours.
  void handle_signal(std::string_view name, GVariant* parameters);

  Glib::RefPtr<Gtk::Application> app_;
  Glib::RefPtr<Gio::DBus::Connection> connection_;
  std::shared_ptr<config::Config> config_;
  Spawn spawn_;
  std::filesystem::path icon_dir_;
  bool inline_reply_;
  // The unique name that owns the server's name now; empty while nobody does.
  std::string owner_;
  guint subscription_ = 0;
  guint watch_ = 0;
  std::map<std::uint32_t, NotificationEntry> entries_;
  // Signals for ids whose Notify reply has not been handled yet: the server may answer and
  // signal before our side of the call resumes. Replayed when the id is stored.
  struct EarlySignal {
    std::uint32_t id;
    std::string name;
    Glib::VariantBase parameters;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<EarlySignal> early_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> shown_;
  std::map<std::string, DeviceEntry> devices_;
  std::map<std::string, std::string> apps_;
  // How many shown notifications (and calls under way) use each icon file.
  std::map<std::string, int> icon_users_;
};

// The per-phone task: the phone's notices in order until its channel closes.
boost::asio::awaitable<void> device_pump(std::shared_ptr<NotificationService> service, std::string phone,
                                         base::Receiver<phone_link::PhoneNotice> notices);

std::vector<std::pair<std::string, std::string>> collect_apps(const NotificationService& service);

// One reply window.
struct ReplyContext {
  std::shared_ptr<NotificationService> service;
  std::string phone;
  std::string key;
  std::int32_t action;
};

void show_reply_window(const Glib::RefPtr<Gtk::Application>& app, const std::string& title, ReplyContext context);

}  // namespace tarnquill::notifications

namespace tarnquill::daemon {

// Registers every phone's feed with the notification mirror until all senders are gone.
boost::asio::awaitable<void> notification_feed_loop(base::Receiver<NotificationFeed> feeds,
                                                    std::shared_ptr<notifications::NotificationService> service);

}  // namespace tarnquill::daemon
