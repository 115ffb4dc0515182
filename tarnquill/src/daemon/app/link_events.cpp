// Phones on the link: pairings stored in the settings, each connected phone wired into the
// notifications, the clipboard and the file receiver, and the start-up firewall warning.
#include "daemon/app/daemon.hpp"
#include "daemon/app/leftovers.hpp"

#include "config/i18n.hpp"
#include "daemon/core/phone_session.hpp"
#include "glib_bridge/worker.hpp"
#include "settings/firewall.hpp"

#include "base/log.hpp"

#include <giomm/file.h>
#include <giomm/notification.h>
#include <glib.h>

namespace tarnquill::daemon {

namespace {

using config::i18n::tr;
using config::i18n::trf;

std::string shown_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  gchar* valid = g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size()));
  std::string text(valid);
  // g_utf8_make_valid returns a new allocation even when the name was already valid, so it is
  // freed here once copied.
  g_free(valid);
  return text;
}

}  // namespace

// The coroutine owns a reference to the daemon, which therefore outlives the loop. Events are
// handled one at a time, in the order they arrive, until recv() yields nothing.
asio::awaitable<void> Daemon::link_event_loop(std::shared_ptr<Daemon> self,
                                              base::Receiver<phone_link::LinkEvent> events) {
  while (auto event = co_await events.recv()) self->on_link_event(std::move(*event));
}

void Daemon::on_link_event(phone_link::LinkEvent event) {
  std::visit(
      [this](auto&& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, phone_link::LinkEvent::Paired>) {
          on_paired(std::move(kind.phone));
        } else if constexpr (std::is_same_v<Kind, phone_link::LinkEvent::Connected>) {
          // The whole event moves on, since on_connected takes its channel ends over one by one.
          on_connected(std::move(kind));
        } else {
          // This branch takes whatever is neither Paired nor Connected. A new alternative added to
          // the variant would land here and be announced as a closed pairing unless it gets its
          // own branch.
          on_pairing_closed();
        }
      },
      std::move(event.kind));
}

void Daemon::on_paired(phone_link::LinkPhone phone) {
  const auto& paired = settings_->config()->link.paired;
  // Decided before edit_config adds the record; afterwards the id would be found in the settings
  // and no phone would count as new.
  const bool is_new =
      std::none_of(paired.begin(), paired.end(), [&](const config::LinkPaired& p) { return p.id == phone.id; });
  const std::string name = phone.name;
  edit_config([record = phone.to_config()](config::Config& c) { c.link.add_paired(record); });
  // A re-pairing of a known phone is no news to the settings window.
  if (is_new && link_pairing_listener_ && link_pairing_listener_->paired) link_pairing_listener_->paired(name);
}

void Daemon::on_pairing_closed() {
  auto notification = Gio::Notification::create(std::string(tr("Код больше не действует")));
  notification->set_body(std::string(tr("Слишком много неверных попыток. Откройте «Добавить телефон» снова.")));
  // The fixed id lets a later notice replace this one instead of piling up beside it.
  app_->send_notification("link-pairing", notification);
  // The server closed its pairing window: the settings window's pairing is over.
  if (link_pairing_listener_) {
    // The listener is taken out and the member cleared before the callback runs, so a listener
    // that closed() might install is not wiped by the reset.
    auto listener = std::move(*link_pairing_listener_);
    link_pairing_listener_.reset();
    if (listener.closed) listener.closed();
  }
}

void Daemon::on_connected(phone_link::LinkEvent::Connected c) {
  edit_config([id = c.id, serial = c.serial](config::Config& cfg) { cfg.link.set_paired_serial(id, serial); });
  const auto& settings = *settings_->config();
  const std::string link_key = std::string("link:") + c.id;
  // A phone whose serial has an entry in the settings' devices shares that serial as its feed key;
  // any other gets "link:" plus its id. With serial "S1" and no entry for "S1", id "7f" gives
  // "link:7f". The clipboard bridge uses the link form in both cases.
  const std::string feed_key = c.serial && settings.devices.contains(*c.serial) ? *c.serial : link_key;

  // Receiving ends are moved because each has one reader; c.outgoing is copied, as the feed, the
  // clipboard, the file receiver and the entry all write to it.
  deps_.notification_feeds.try_send(NotificationFeed{feed_key, c.name, c.outgoing, std::move(c.notifications_in)});
  std::vector<base::Task<void>> tasks;
  tasks.push_back(base::Task<void>::spawn(
      runtime_.executor(), clipboard_bridge(link_key, deps_.clipboard, c.outgoing, std::move(c.clipboard_in))));

  // Shared between the receiving task and the phone's entry, from which choose_file_to_send passes
  // it to send_file. Both directions must hold the same object.
  auto confirmations = std::make_shared<phone_link::files::Confirmations>();
  auto [paths_tx, paths_rx] = base::channel<std::filesystem::path>(runtime_.executor(), base::unbounded);
  tasks.push_back(base::Task<void>::spawn(
      runtime_.executor(),
      phone_link::files::receive_task(download_dir(), std::move(c.files_in), c.outgoing, std::move(paths_tx),
                                      confirmations, c.receive_slots, runtime_.blocking_pool().get_executor())));
  // The sending end of the path channel went to the receiving task, so this loop ends once that
  // task and its sender are gone.
  spawn_local(received_file_notices(app_, std::move(paths_rx), c.name));

  std::optional<std::string> serial = c.serial;
  // A connection that brings no serial falls back on the one stored with its pairing. An empty
  // stored serial is then turned into none, so the entry holds either a usable serial or nothing.
  if (!serial) {
    for (const auto& record : settings.link.paired) {
      if (record.id == c.id) serial = record.serial;
    }
  }
  if (serial && serial->empty()) serial.reset();
  LinkPhoneEntry entry{feed_key,  c.name, std::move(serial), c.generation, c.outgoing, c.file_out,
                       std::move(confirmations), std::move(tasks)};
  if (auto older = link_phones_.find(c.id); older != link_phones_.end()) {
    // The older connection's tasks must be handed over before the assignment below overwrites the
    // entry that owns them.
    keep_ending(older->second);
    older->second = std::move(entry);
  } else {
    link_phones_.emplace(c.id, std::move(entry));
  }
  mark_tray_dirty();
  // Started after the entry is in place, because the watch looks it up by id and generation when
  // the disconnect arrives.
  spawn_local(link_phone_watch(shared_from_this(), c.id, c.generation, std::move(c.disconnected)));
}

asio::awaitable<void> Daemon::received_file_notices(Glib::RefPtr<Gtk::Application> app,
                                                    base::Receiver<std::filesystem::path> paths, std::string name) {
  while (auto path = co_await paths.recv()) {
    auto notification = Gio::Notification::create(trf("Файл с телефона «{}»", name));
    notification->set_body(shown_file_name(*path));
    const auto uri = Gio::File::create_for_path(path->string())->get_uri();
    notification->set_default_action_variant("app.open-uri", Glib::Variant<Glib::ustring>::create(uri));
    // Sent without an id, so several received files give several notifications, each opening its
    // own file.
    app->send_notification(notification);
  }
}

asio::awaitable<void> Daemon::link_phone_watch(std::shared_ptr<Daemon> self, std::string id, std::uint64_t generation,
                                               base::OneshotReceiver<std::uint64_t> disconnected) {
  co_await disconnected.recv();
  // A phone that reconnected meanwhile has a newer entry, which stays.
  auto it = self->link_phones_.find(id);
  // If generation 4 was replaced by 5 before its disconnect was handled, the watch for 4 finds 5
  // and leaves the entry alone. Without this test a late disconnect would remove a live phone.
  if (it != self->link_phones_.end() && it->second.generation == generation) {
    self->keep_ending(it->second);
    self->link_phones_.erase(it);
  }
  self->mark_tray_dirty();
}

void Daemon::keep_ending(LinkPhoneEntry& entry) {
  // Ownership moves to ending_links_, so the entry can be erased or overwritten without taking its
  // tasks along. The clear() then drops the moved-from handles.
  for (auto& task : entry.tasks) ending_links_.adopt(std::move(task));
  entry.tasks.clear();
}

void Daemon::firewall_check(std::uint16_t port) {
  glib_bridge::run_in_worker<settings::FirewallStatus>(
      [port] { return settings::firewall_status(port); },
      [port, app = app_](std::optional<settings::FirewallStatus> status) {
        // Silent when the check gave no result or any state other than Closed: only a definite
        // block is worth a warning.
        if (!status || status->kind != settings::FirewallStatus::Kind::Closed) return;
        auto notification = Gio::Notification::create(std::string(tr("TarnQuill: порт закрыт брандмауэром")));
        notification->set_body(
            trf("{} не пропускает порт {} — телефоны не подключатся без ADB. Откройте его в «Диагностика».",
                status->name, port));
        notification->set_default_action("app.settings");
        notification->add_button(std::string(tr("Диагностика")), "app.settings");
        app->send_notification("firewall", notification);
      });
}

}  // namespace tarnquill::daemon
