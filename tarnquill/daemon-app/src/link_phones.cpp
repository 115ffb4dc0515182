/*
 * Keeps an entry for each connected link phone and turns the link's events into settings edits,
 * tasks and notifications. One coroutine on the main executor takes the events in order. A
 * connection's event sets up its clipboard and file tasks and stores them in phones_; a watch
 * coroutine removes the entry once that connection ends. phones_ is used without a lock, so the
 * methods that touch it belong on the main executor as well. The link may be absent, and each call
 * on it is guarded for that.
 */
#include "daemon/app/link_phones.hpp"

#include "daemon/core/phone_session.hpp"
#include "glib_bridge/worker.hpp"
#include "leftovers.hpp"
#include "settings/firewall.hpp"

#include "config/i18n.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <giomm/notification.h>

#include <algorithm>
#include <set>

namespace tarnquill::daemon {

namespace {

using config::i18n::tr;
using config::i18n::trf;

auto& log = base::log::target("tarnquill::daemon");

constexpr std::string_view kLinkPrefix = "link:";

}  // namespace

LinkPhones::LinkPhones(base::Runtime& runtime, glib_bridge::Executor main, Glib::RefPtr<Gtk::Application> app,
                       SessionDeps deps, std::shared_ptr<SettingsSaves> settings)
    : runtime_(runtime),
      app_(std::move(app)),
      deps_(std::move(deps)),
      settings_(std::move(settings)),
      ending_(runtime_.executor()),
      local_(asio::any_io_executor(std::move(main))) {}

void LinkPhones::start(base::Receiver<phone_link::LinkEvent> events) {
  local_.spawn(event_loop(shared_from_this(), std::move(events)));
}

asio::awaitable<void> LinkPhones::event_loop(std::shared_ptr<LinkPhones> self,
                                             base::Receiver<phone_link::LinkEvent> events) {
  while (auto event = co_await events.recv()) self->on_event(std::move(*event));
}

void LinkPhones::on_event(phone_link::LinkEvent event) {
  std::visit(
      [this](auto&& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, phone_link::LinkEvent::Paired>) {
          on_paired(std::move(kind.phone));
        } else if constexpr (std::is_same_v<Kind, phone_link::LinkEvent::Connected>) {
          // The last branch takes whatever is neither Paired nor Connected, so a new kind of event
          // would be handled as a closed pairing until it gets a branch of its own.
          on_connected(std::move(kind));
        } else {
          on_pairing_closed();
        }
      },
      std::move(event.kind));
}

void LinkPhones::on_paired(phone_link::LinkPhone phone) {
  const auto& paired = settings_->config()->link.paired;
  // Looked up before the edit below, which adds the record and would make each phone seem known.
  const bool is_new =
      std::none_of(paired.begin(), paired.end(), [&](const config::LinkPaired& p) { return p.id == phone.id; });
  const std::string name = phone.name;
  settings_->edit([record = phone.to_config()](config::Config& c) { c.link.add_paired(record); });
  // A re-pairing of a known phone is no news to the settings window.
  if (is_new && listener_ && listener_->paired) listener_->paired(name);
}

void LinkPhones::on_pairing_closed() {
  auto notification = Gio::Notification::create(std::string(tr("Код больше не действует")));
  notification->set_body(std::string(tr("Слишком много неверных попыток. Откройте «Добавить телефон» снова.")));
  // The fixed id makes a later notice replace an earlier one instead of piling up.
  app_->send_notification("link-pairing", notification);
  // The server closed its pairing window: the settings window's pairing is over.
  if (listener_) {
    // The listener is moved out and the member cleared before the callback runs, so a callback
    // that starts a new pairing keeps the listener it sets.
    auto listener = std::move(*listener_);
    listener_.reset();
    if (listener.closed) listener.closed();
  }
}

void LinkPhones::on_connected(phone_link::LinkEvent::Connected c) {
  settings_->edit([id = c.id, serial = c.serial](config::Config& cfg) { cfg.link.set_paired_serial(id, serial); });
  const auto& settings = *settings_->config();
  const std::string link_key = std::string(kLinkPrefix) + c.id;
  // A phone that is also a known device feeds its notifications under its serial, others under the
  // link key: id "7f" without such a serial gives "link:7f". The clipboard below uses the link key
  // in both cases.
  const std::string feed_key = c.serial && settings.devices.contains(*c.serial) ? *c.serial : link_key;

  deps_.notification_feeds.try_send(NotificationFeed{feed_key, c.name, c.outgoing, std::move(c.notifications_in)});
  std::vector<base::Task<void>> tasks;
  tasks.push_back(base::Task<void>::spawn(
      runtime_.executor(), clipboard_bridge(link_key, deps_.clipboard, c.outgoing, std::move(c.clipboard_in))));

  auto confirmations = std::make_shared<phone_link::files::Confirmations>();
  auto [paths_tx, paths_rx] = base::channel<std::filesystem::path>(runtime_.executor(), base::unbounded);
  tasks.push_back(base::Task<void>::spawn(
      runtime_.executor(),
      phone_link::files::receive_task(download_dir(), std::move(c.files_in), c.outgoing, std::move(paths_tx),
                                      confirmations, c.receive_slots, runtime_.blocking_pool().get_executor())));
  // Not among the entry's tasks: it ends by itself when the receiving task is gone and the last
  // sender of paths with it.
  local_.spawn(received_file_notices(app_, std::move(paths_rx), c.name));

  // The serial sent with the connection comes first; without one, the serial stored in the paired
  // record is used.
  std::optional<std::string> serial = c.serial;
  if (!serial) {
    for (const auto& record : settings.link.paired) {
      if (record.id == c.id) serial = record.serial;
    }
  }
  // An empty text counts as no serial, since link_only tests only whether a serial is present.
  if (serial && serial->empty()) serial.reset();
  LinkPhoneEntry entry{feed_key,  c.name, std::move(serial), c.generation, c.outgoing, c.file_out,
                       std::move(confirmations), std::move(tasks)};
  // A phone may reconnect before the end of its old connection is noticed. The old tasks are then
  // moved to ending_ first, because overwriting the entry would abort them.
  if (auto older = phones_.find(c.id); older != phones_.end()) {
    keep_ending(older->second);
    older->second = std::move(entry);
  } else {
    phones_.emplace(c.id, std::move(entry));
  }
  deps_.tray_dirty.try_send(TrayDirty{});
  // Started after the entry is stored, so that the watch finds it even if the connection has
  // already ended.
  local_.spawn(watch(shared_from_this(), c.id, c.generation, std::move(c.disconnected)));
}

asio::awaitable<void> LinkPhones::watch(std::shared_ptr<LinkPhones> self, std::string id, std::uint64_t generation,
                                        base::OneshotReceiver<std::uint64_t> disconnected) {
  co_await disconnected.recv();
  // A phone that reconnected meanwhile has a newer entry, which stays.
  auto it = self->phones_.find(id);
  // The id alone is not enough. If generation 4 ends after generation 5 has connected, the entry
  // holds 5, the comparison fails and the newer connection stays listed.
  if (it != self->phones_.end() && it->second.generation == generation) {
    self->keep_ending(it->second);
    self->phones_.erase(it);
  }
  self->deps_.tray_dirty.try_send(TrayDirty{});
}

// Lets the tasks of a finished connection run to their end in ending_ instead of being aborted
// with the entry. Those still running at stop are aborted there.
void LinkPhones::keep_ending(LinkPhoneEntry& entry) {
  for (auto& task : entry.tasks) ending_.adopt(std::move(task));
  entry.tasks.clear();
}

// Returns the first entry that matches, or null. The pointer leads into phones_, so it must not be
// kept across a change of the map or a wait.
const LinkPhoneEntry* LinkPhones::find(std::string_view serial) const {
  for (const auto& [id, entry] : phones_) {
    if (entry.matches(serial)) return &entry;
  }
  return nullptr;
}

std::vector<LinkPhoneView> LinkPhones::views() const {
  std::vector<LinkPhoneView> views;
  for (const auto& [id, entry] : phones_) views.push_back({entry.key, entry.name, entry.serial});
  return views;
}

bool LinkPhones::link_only(std::string_view serial) const {
  const auto* entry = find(serial);
  // A "link:" serial counts as link only even when that phone is not connected. Any other has to
  // be the key of an entry without an ADB serial.
  return serial.starts_with(kLinkPrefix) || (entry && entry->key == serial && !entry->serial);
}

std::optional<phone_link::LinkPairingOffer> LinkPhones::start_pairing(LinkPairingListener listener) {
  if (!deps_.link) return std::nullopt;
  auto offer = deps_.link->start_pairing();
  // Replaces the listener of an earlier pairing. Without a link nothing is stored, and the caller
  // learns it from the empty result.
  listener_ = std::move(listener);
  return offer;
}

void LinkPhones::cancel_pairing() {
  if (deps_.link) deps_.link->cancel_pairing();
  listener_.reset();
}

std::optional<std::uint16_t> LinkPhones::port() const {
  if (!deps_.link) return std::nullopt;
  return deps_.link->port();
}

std::vector<phone_link::LinkPhoneCheck> LinkPhones::checks() const {
  if (!deps_.link) return {};
  std::set<std::string> online;
  // The keys of phones_ are link ids, the same ids that the paired records carry, not serials.
  for (const auto& [id, entry] : phones_) online.insert(id);
  return collect_link_phone_checks(*settings_->config(), online, *deps_.link);
}

// True means that a connected phone was found and the message was put to its channel, not that the
// phone has answered. The same message with ring false serves to end the ringing.
bool LinkPhones::find_phone(const std::string& serial, bool ring) {
  const auto* entry = find(serial);
  if (!entry) return false;
  proto::Envelope envelope;
  envelope.mutable_find_phone()->set_ring(ring);
  entry->outgoing.try_send(std::move(envelope));
  TQ_INFO(log, "find phone", base::log::kv("phone", base::cut_for_log(entry->name)), base::log::kv("ring", ring));
  return true;
}

void LinkPhones::forget(const std::vector<std::string>& ids) {
  if (!deps_.link) return;
  for (const auto& id : ids) deps_.link->forget(id);
}

void LinkPhones::stop() {
  // Dropping an entry aborts its connection's tasks.
  phones_.clear();
  // Tasks left over from connections that ended or were replaced are no longer in any entry, so
  // clearing phones_ does not reach them.
  ending_.abort();
  listener_.reset();
  if (deps_.link) deps_.link->abort();
  local_.abort();
}

void LinkPhones::firewall_check(std::uint16_t port) {
  // The firewall is queried in a worker, so the caller does not wait for it. The result handler
  // captures the port and the app but not this object, which may be gone by then.
  glib_bridge::run_in_worker<settings::FirewallStatus>(
      [port] { return settings::firewall_status(port); },
      [port, app = app_](std::optional<settings::FirewallStatus> status) {
        // No answer, or any state other than Closed, stays silent.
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
