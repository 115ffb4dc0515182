/*
 * Turns phone notices into calls on the desktop's notification server, and the server's signals
 * into messages for the phone. register_device starts a device_pump for each connection, which
 * awaits notify, close or apply_snapshot one notice at a time. notify stores the record in
 * devices_, shows it, and ties the server's id to it through shown_ (phone and key to id) and
 * entries_ (id to entry), which have to stay in step. on_signal takes the way back through
 * handle_signal. Other tasks can run at a co_await, so iterators and record pointers are not
 * carried across one.
 */
#include "notifications.hpp"

#include "daemon/core/notification_plan.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/i18n.hpp"
#include "core/companion.hpp"
#include "glib_bridge/dbus.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <system_error>
#include <variant>

namespace tarnquill::notifications {

namespace {

namespace asio = boost::asio;
namespace plan = daemon::notification_plan;
using config::i18n::tr;

auto& log = base::log::target("tarnquill::notifications");

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// GDBus reads a timeout of -1 as its own default.
constexpr std::chrono::milliseconds kDefaultTimeout{-1};
// At most 32 signals wait: on_signal drops from the front until 31 or fewer remain, then adds the
// new one.
constexpr std::size_t kEarlyLimit = 32;
constexpr std::chrono::seconds kEarlyKeep{10};

using Weak = std::weak_ptr<NotificationService>;

// Each registration in subscribe owns one heap-allocated weak pointer, and GLib calls this to free
// it when the registration ends.
void drop_weak(gpointer data) { delete static_cast<Weak*>(data); }

void signal_trampoline(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                       GVariant* parameters, gpointer data) {
  // The lock fails once the service is gone, so a signal still queued at that point is ignored.
  if (auto service = static_cast<Weak*>(data)->lock()) service->on_signal(sender ? sender : "", name, parameters);
}

std::vector<std::string> capabilities(const Glib::RefPtr<Gio::DBus::Connection>& connection) {
  std::vector<std::string> caps;
  try {
    auto reply = connection->call_sync(kPath, kInterface, "GetCapabilities", Glib::VariantContainerBase(), nullptr,
                                       kName);
    // g_variant_get needs a format that matches the value, so a reply of another type is turned
    // away first and counts as no capabilities.
    if (reply.get_type_string() != "(as)") return caps;
    GVariantIter* iter = nullptr;
    const gchar* cap = nullptr;
    // The iterator is allocated here and freed below; the strings it yields are borrowed from the
    // reply, and emplace_back copies them.
    g_variant_get(reply.gobj(), "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &cap)) caps.emplace_back(cap);
    g_variant_iter_free(iter);
  } catch (const Glib::Error&) {
    // No server, or a broken one: nothing beyond the basics.
  }
  return caps;
}

std::filesystem::path icon_directory() {
  const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "tarnquill" / "icons";
  // Errors are ignored here: if the directory cannot be made, icon_file fails to write and the
  // notification goes out without an icon.
  std::error_code ec;
  // Icons of an earlier run are nobody's now.
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir;
}

// Used for the body alone, which servers may parse as markup; the summary is plain text and is
// sent as it is.
std::string escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(e);
  g_free(e);
  return out;
}

// A new GVariant starts with a floating reference. ref_sink makes it an owned one, and false tells
// the wrapper to adopt that reference instead of adding a second that would leak.
Glib::VariantContainerBase take(GVariant* floating) { return Glib::VariantContainerBase(g_variant_ref_sink(floating), false); }

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value; it
  // becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An index of -1 stands for the default action, a click on the notification itself; the reply text
// is empty for plain actions.
proto::Envelope action_message(const std::string& key, std::int32_t index, const std::string& reply) {
  proto::Envelope env;
  auto* a = env.mutable_notification_action();
  a->set_key(key);
  a->set_action_index(index);
  a->set_reply_text(reply);
  return env;
}

}  // namespace

// Blocks on the bus while the service is set up. Only a failed bus connection is an error: with no
// notification server the capability list is empty and the service still starts.
base::Result<std::shared_ptr<NotificationService>, std::string> NotificationService::start(
    Glib::RefPtr<Gtk::Application> app, std::shared_ptr<config::Config> config, Spawn spawn) {
  Glib::RefPtr<Gio::DBus::Connection> connection;
  try {
    connection = Gio::DBus::Connection::get_sync(Gio::DBus::BusType::SESSION);
  } catch (const Glib::Error& e) {
    return base::unexpected(std::string(e.what()));
  }
  const auto caps = capabilities(connection);
  std::string listed;
  // Joins the names with commas and no leading one: body and actions give "body,actions".
  for (const auto& cap : caps) listed += (listed.empty() ? "" : ",") + cap;
  TQ_INFO(log, "notification server", base::log::kv("caps", base::cut_for_log(listed)));
  const bool inline_reply = std::find(caps.begin(), caps.end(), "inline-reply") != caps.end();
  auto service = std::make_shared<NotificationService>(Private{}, std::move(app), std::move(connection),
                                                       std::move(config), std::move(spawn), icon_directory(),
                                                       inline_reply);
  // Has to follow make_shared: weak_from_this yields an empty pointer until a shared_ptr owns the
  // object, so the constructor cannot do this.
  service->subscribe();
  return service;
}

NotificationService::NotificationService(Private, Glib::RefPtr<Gtk::Application> app,
                                         Glib::RefPtr<Gio::DBus::Connection> connection,
                                         std::shared_ptr<config::Config> config, Spawn spawn,
                                         std::filesystem::path icon_dir, bool inline_reply)
    : app_(std::move(app)),
      connection_(std::move(connection)),
      config_(std::move(config)),
      spawn_(std::move(spawn)),
      icon_dir_(std::move(icon_dir)),
      inline_reply_(inline_reply) {}

NotificationService::~NotificationService() {
  // Zero means subscribe has not set the id.
  if (subscription_) g_dbus_connection_signal_unsubscribe(connection_->gobj(), subscription_);
  if (watch_) g_bus_unwatch_name(watch_);
}

void NotificationService::subscribe() {
  // A null sender and a null signal name let through every signal of this interface on this path;
  // on_signal and handle_signal do the sorting. The callbacks hold weak pointers, so the
  // registrations do not keep the service alive and its destructor can end them.
  subscription_ = g_dbus_connection_signal_subscribe(connection_->gobj(), nullptr, kInterface, nullptr, kPath,
                                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, signal_trampoline,
                                                     new Weak(weak_from_this()), drop_weak);
  // Any bus client can send these signals straight to us: only the server's own are believed.
  auto appeared = [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    if (auto service = static_cast<Weak*>(data)->lock()) service->owner_ = owner;
  };
  auto vanished = [](GDBusConnection*, const gchar*, gpointer data) {
    if (auto service = static_cast<Weak*>(data)->lock()) service->owner_.clear();
  };
  watch_ = g_bus_watch_name_on_connection(connection_->gobj(), kName, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared,
                                          vanished, new Weak(weak_from_this()), drop_weak);
}

void NotificationService::register_device(const std::string& phone, std::string name,
                                          base::Sender<proto::Envelope> sender,
                                          base::Receiver<phone_link::PhoneNotice> notices) {
  // The records move to the new entry, so the next snapshot is compared with what the phone had
  // before. With an empty set, notifications that vanished while it was away would not be found
  // gone and would stay on the desktop. shown_ and entries_ are keyed by phone and id and need no
  // change.
  plan::KnownNotifications known;
  if (auto it = devices_.find(phone); it != devices_.end()) {
    known = std::move(it->second.known);
    devices_.erase(it);
  }
  devices_.emplace(phone, DeviceEntry{std::move(name), std::move(sender), std::move(known)});
  spawn_(device_pump(shared_from_this(), phone, std::move(notices)));
}

asio::awaitable<void> device_pump(std::shared_ptr<NotificationService> service, std::string phone,
                                  base::Receiver<phone_link::PhoneNotice> notices) {
  // Each notice is finished before the next is received, so a removal cannot overtake the post it
  // refers to.
  while (auto notice = co_await notices.recv()) {
    if (auto* posted = std::get_if<proto::v1::Notification>(&*notice)) {
      co_await service->notify(phone, std::move(*posted));
    } else if (auto* removed = std::get_if<proto::v1::NotificationRemoved>(&*notice)) {
      co_await service->close(phone, removed->key());
    } else {
      // The snapshot is the one alternative left; std::get would throw if the variant gained
      // another kind without a branch here.
      auto& records = *std::get<proto::v1::NotificationSnapshot>(*notice).mutable_notifications();
      std::vector<Notification> list(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
      co_await service->apply_snapshot(phone, std::move(list));
    }
  }
}

asio::awaitable<void> NotificationService::apply_snapshot(std::string phone, std::vector<Notification> list) {
  auto device = devices_.find(phone);
  if (device == devices_.end()) co_return;
  // Compared as they are stored, or an oversized icon would count as a change every time.
  for (auto& n : list) plan::drop_oversized_icon(n);
  auto unseen = core::companion::unseen_notifications(device->second.known.records(), std::move(list));
  TQ_DEBUG(log, "notification snapshot", base::log::kv("phone", base::cut_for_log(phone)), base::log::kv("show", unseen.changed.size()),
           base::log::kv("close", unseen.gone.size()));
  // Closing comes first, as it also erases the known records and so frees room before remember
  // adds new ones.
  for (const auto& key : unseen.gone) co_await close(phone, key);
  const auto now = now_ms();
  for (auto& n : unseen.changed) {
    // An old notification that is not on screen is only recorded, so connecting a phone does not
    // flood the desktop; one already on screen is updated whatever its age.
    if (plan::recent(n.posted_at_ms(), now) || shown_.contains({phone, n.key()})) {
      co_await notify(phone, std::move(n));
    } else {
      co_await remember(phone, std::move(n));
    }
  }
}

// phone is a reference, which holds across the wait because both callers await this at once with a
// string in their own frame.
asio::awaitable<void> NotificationService::remember(const std::string& phone, Notification n) {
  auto device = devices_.find(phone);
  if (device == devices_.end()) co_return;
  // put hands back the key it dropped to make room, if it dropped one. Its record is already gone,
  // so close then only has the desktop side to clear.
  if (auto forgotten = device->second.known.put(std::move(n))) co_await close(phone, std::move(*forgotten));
}

// The pointer leads into the phone's stored records, so use it before the next co_await or change
// to them.
const Notification* NotificationService::record(const std::string& phone, const std::string& key) const {
  const auto device = devices_.find(phone);
  return device == devices_.end() ? nullptr : device->second.known.find(key);
}

asio::awaitable<void> NotificationService::notify(std::string phone, Notification posted) {
  if (!devices_.contains(phone)) co_return;
  plan::drop_oversized_icon(posted);
  // Noted before the muted check, so the app list also holds muted apps.
  apps_[posted.package()] = posted.app_name();
  // Copied now, because posted is moved from on the next line.
  const std::string key = posted.key();
  co_await remember(phone, std::move(posted));
  // Looked up again after the wait; nothing below waits until the call is made.
  auto device = devices_.find(phone);
  const Notification* stored = record(phone, key);
  if (device == devices_.end() || !stored) co_return;
  const Notification& n = *stored;
  // Muting stops only the display: the record is already stored, so a later snapshot does not take
  // it for new.
  if (muted(n.package())) co_return;
  const std::string app_name = n.app_name() + " \u00b7 " + device->second.name;

  // In the Notify call 0 asks for a new notification, and an earlier id asks the server to update
  // that one in place.
  std::uint32_t replaces = 0;
  if (auto it = shown_.find({phone, key}); it != shown_.end()) replaces = it->second;
  auto actions = plan::actions(n, inline_reply_);
  auto icon = icon_file(n.icon_png());
  // Held while the call is under way, so a close meanwhile does not delete it.
  if (icon) hold_icon(*icon);

  // g_variant_new below consumes both builders, so neither needs clearing.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& a : actions.flat) g_variant_builder_add(&list, "s", a.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (icon) g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(icon->c_str()));
  if (actions.inline_reply) {
    const std::string placeholder(tr("Ответ…"));
    g_variant_builder_add(&hints, "{sv}", "x-kde-reply-placeholder-text", g_variant_new_string(placeholder.c_str()));
  }
  if (n.category() == "call") {
    // Level 2 is critical in the freedesktop protocol.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("call"));
  }
  const std::string& summary = n.title().empty() ? n.app_name() : n.title();
  // g_variant_new copies the strings, so the temporary from escaped may end with this statement.
  // The final -1 leaves the expiry time to the server.
  auto args = take(g_variant_new("(susssasa{sv}i)", app_name.c_str(), replaces, icon ? icon->c_str() : "",
                                 summary.c_str(), escaped(n.text()).c_str(), &list, &hints, -1));

  // The records may change during this wait, so n, stored and device are not used below; what
  // follows relies on values held in this frame.
  auto reply = co_await glib_bridge::call(connection_, kName, kPath, kInterface, "Notify", args, kDefaultTimeout);
  if (!reply) {
    TQ_WARN(log, fmt::format("Notify failed: {}", base::printable(base::cut_for_log(reply.error()))));
    release_icon(icon);
    co_return;
  }
  if (reply->get_type_string() != "(u)") {
    release_icon(icon);
    co_return;
  }
  std::uint32_t id = 0;
  g_variant_get(reply->gobj(), "(u)", &id);
  // If 7 was to be replaced and the server answers 9, entry 7 goes and lets go of its icon. If it
  // answers 7 again, put_entry swaps the entry instead.
  if (replaces != 0 && replaces != id) drop_entry(replaces);
  // Set before put_entry, which may replay an early NotificationClosed: that has to find this
  // mapping to erase it, or the key would stay tied to a closed id.
  shown_[{phone, key}] = id;
  put_entry(id, NotificationEntry{actions.inline_reply, std::move(phone), key, false, std::move(icon)});
}

asio::awaitable<void> NotificationService::close(std::string phone, std::string key) {
  if (auto device = devices_.find(phone); device != devices_.end()) device->second.known.erase(key);
  const auto it = shown_.find({phone, key});
  if (it == shown_.end()) co_return;
  const std::uint32_t id = it->second;
  // Both maps are cleared before the call, so the NotificationClosed that follows finds no entry
  // and is not reported to the phone as a dismissal.
  shown_.erase(it);
  std::optional<std::string> icon;
  if (auto entry = entries_.find(id); entry != entries_.end()) {
    icon = std::move(entry->second.icon);
    entries_.erase(entry);
  }
  co_await glib_bridge::call(connection_, kName, kPath, kInterface, "CloseNotification", take(g_variant_new("(u)", id)),
                             kDefaultTimeout);
  // The server may read the icon until it has closed the notification.
  release_icon(icon);
}

std::optional<std::string> NotificationService::icon_file(std::string_view png) {
  if (png.empty()) return std::nullopt;
  // The name depends on the bytes alone, so notifications with the same picture share one file;
  // icon_users_ counts them.
  const auto path = icon_dir_ / plan::icon_file_name(png);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    // Closed before the check, so that an error in flushing the last bytes shows in the stream's
    // state.
    out.close();
    if (!out) {
      // A partial file left here would pass the exists check next time and be used as the icon.
      std::filesystem::remove(path, ec);
      return std::nullopt;
    }
  }
  std::string text = path.string();
  // The path travels as a D-Bus string, which has to be UTF-8.
  if (!g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return text;
}

void NotificationService::stop() {
  // With the counts gone, a later release_icon finds nothing and touches no file.
  icon_users_.clear();
  std::error_code ec;
  std::filesystem::remove_all(icon_dir_, ec);
  // Ours alone, and gone once empty.
  std::filesystem::remove(icon_dir_.parent_path(), ec);
}

void NotificationService::hold_icon(const std::string& path) { ++icon_users_[path]; }

void NotificationService::release_icon(const std::optional<std::string>& path) {
  if (!path) return;
  auto it = icon_users_.find(*path);
  // Two notifications with one icon count 2: the first release leaves 1 and the file stays, the
  // second reaches 0 and removes it. A path without a count is ignored.
  if (it == icon_users_.end() || --it->second > 0) return;
  icon_users_.erase(it);
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

void NotificationService::put_entry(std::uint32_t id, NotificationEntry entry) {
  // try_emplace leaves entry unmoved when the id is taken, so it can still be assigned below.
  auto [it, inserted] = entries_.try_emplace(id, std::move(entry));
  if (!inserted) {
    auto old = std::move(it->second.icon);
    it->second = std::move(entry);
    // notify has already taken a hold for the new entry. For an update with the same picture the
    // count goes from 2 to 1 here, and the file stays.
    release_icon(old);
  }
  // Matching signals are taken out first and handled afterwards in their order of arrival, so no
  // iterator into early_ is held while handle_signal runs.
  std::vector<EarlySignal> replay;
  for (auto e = early_.begin(); e != early_.end();) {
    if (e->id == id) {
      replay.push_back(std::move(*e));
      e = early_.erase(e);
    } else {
      ++e;
    }
  }
  for (auto& e : replay) handle_signal(e.name, e.parameters.gobj());
}

// Leaves shown_ alone: notify points the key at the new id right after.
void NotificationService::drop_entry(std::uint32_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  auto icon = std::move(it->second.icon);
  entries_.erase(it);
  release_icon(icon);
}

// A message for a phone that is not registered is dropped.
void NotificationService::send_to_device(const std::string& phone, proto::Envelope envelope) {
  auto it = devices_.find(phone);
  if (it != devices_.end()) it->second.sender.try_send(std::move(envelope));
}

void NotificationService::on_signal(std::string_view sender, std::string_view name, GVariant* parameters) {
  if (owner_.empty() || sender != owner_) return;
  const std::string_view type = g_variant_get_type_string(parameters);
  // The signals acted on start with the notification id; this check makes reading child 0 as a
  // number valid.
  if (!type.starts_with("(u")) return;
  std::uint32_t id = 0;
  g_variant_get_child(parameters, 0, "u", &id);
  if (entries_.contains(id)) {
    handle_signal(name, parameters);
    return;
  }
  // Kept a little while for a Notify reply still on its way; old ones are forgotten.
  const auto now = std::chrono::steady_clock::now();
  while (!early_.empty() && (early_.size() >= kEarlyLimit || now - early_.front().at > kEarlyKeep)) early_.pop_front();
  // The wrapper takes its own reference, since GDBus lends the parameters only for the callback.
  // Ids that never become ours land here too and simply age out.
  early_.push_back({id, std::string(name), Glib::VariantBase(parameters, true), now});
}

void NotificationService::handle_signal(std::string_view name, GVariant* parameters) {
  const std::string_view type = g_variant_get_type_string(parameters);
  // The notification a "(us)" signal names, marked handled, and the signal's text; none when unknown.
  auto handled_entry = [&](const gchar*& text) -> NotificationEntry* {
    std::uint32_t id = 0;
    g_variant_get(parameters, "(u&s)", &id, &text);
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    // A server may close the notification after an action; this mark keeps that close from
    // reaching the phone as a dismissal.
    it->second.handled = true;
    return &it->second;
  };
  if (name == "ActionInvoked" && type == "(us)") {
    const gchar* key = nullptr;
    auto* entry = handled_entry(key);
    if (!entry) return;
    // Copies: opening a window or the mirror may run code that changes the entries.
    const std::string phone = entry->phone, nkey = entry->key;
    const auto invoked = plan::parse_action_key(key);
    switch (invoked.kind) {
      case plan::Invoked::Kind::Default:
        send_to_device(phone, action_message(nkey, -1, ""));
        open_mirror(phone);
        break;
      case plan::Invoked::Kind::Action: {
        // The record may have changed or gone since it was shown, so the index is checked against
        // its present actions: with two actions, 0 and 1 pass and 2 does not.
        const auto* n = record(phone, nkey);
        const bool opens =
            n && invoked.index >= 0 && invoked.index < n->actions_size() && n->actions(invoked.index).opens_app();
        send_to_device(phone, action_message(nkey, invoked.index, ""));
        if (opens) open_mirror(phone);
        break;
      }
      case plan::Invoked::Kind::Reply: {
        const auto* n = record(phone, nkey);
        // The context holds a shared pointer, so the service lives at least as long as the reply
        // window. The title is empty if the record is gone.
        show_reply_window(app_, n ? n->title() : std::string(),
                          ReplyContext{shared_from_this(), phone, nkey, invoked.index});
        break;
      }
      case plan::Invoked::Kind::Nothing:
        break;
    }
  } else if (name == "NotificationReplied" && type == "(us)") {
    const gchar* text = nullptr;
    auto* entry = handled_entry(text);
    if (!entry) return;
    // inline_reply is the index of the phone's action that takes the text, saved when the
    // notification was shown.
    if (entry->inline_reply) send_to_device(entry->phone, action_message(entry->key, *entry->inline_reply, text));
  } else if (name == "NotificationClosed" && type == "(uu)") {
    std::uint32_t id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    NotificationEntry entry = std::move(it->second);
    entries_.erase(it);
    // Erased only while the key still maps to this id; a key since shown under another id keeps
    // its mapping.
    if (auto s = shown_.find({entry.phone, entry.key}); s != shown_.end() && s->second == id) shown_.erase(s);
    release_icon(entry.icon);
    // Reason 2 is the protocol's code for a dismissal by the user; expiry and other reasons leave
    // the phone's notification in place.
    if (reason == 2 && !entry.handled) {
      proto::Envelope env;
      env.mutable_dismiss_notification()->set_key(entry.key);
      send_to_device(entry.phone, std::move(env));
    }
  }
}

// Goes through the application's "mirror" action, which run.cpp declares with a string parameter,
// so the type here has to match.
void NotificationService::open_mirror(const std::string& phone) {
  app_->activate_action("mirror", Glib::Variant<Glib::ustring>::create(phone));
}

bool NotificationService::muted(const std::string& package) const {
  // Without a config nothing is muted.
  return config_ && config_->notifications.muted.contains(package);
}

std::vector<std::pair<std::string, std::string>> NotificationService::apps() const {
  return {apps_.begin(), apps_.end()};
}

std::vector<std::pair<std::string, std::string>> collect_apps(const NotificationService& service) {
  return service.apps();
}

}  // namespace tarnquill::notifications

namespace tarnquill::daemon {

boost::asio::awaitable<void> notification_feed_loop(base::Receiver<NotificationFeed> feeds,
                                                    std::shared_ptr<notifications::NotificationService> service) {
  while (auto feed = co_await feeds.recv()) {
    // register_device returns once it has spawned the pump, so one phone's notices do not hold up
    // the next feed.
    service->register_device(feed->key, std::move(feed->device_name), std::move(feed->outgoing),
                             std::move(feed->notices));
  }
}

}  // namespace tarnquill::daemon
