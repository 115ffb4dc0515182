/*
 * Builds the diagnostics page in two stages. build_diagnostics_page copies the daemon's state into
 * a Snapshot, shows a waiting label and sends run_probes to a worker; when the findings come back,
 * show_rows joins them with the snapshot. The check functions turn each finding into a mark, a
 * title and a detail without touching widgets, and check_row draws the result. A generation number
 * stored on the content box ties findings to the build that asked for them, so a rebuild, by
 * button or after a port was opened, makes earlier ones drop out.
 */
#include "diagnostics.hpp"

#include "config/i18n.hpp"
#include "glib_bridge/worker.hpp"
#include "settings/elevated.hpp"
#include "page_support.hpp"
#include "widgets.hpp"
#include "settings/window.hpp"

#include <gio/gio.h>
#include <gtkmm/spinbutton.h>

#include <fmt/format.h>

namespace tarnquill::settings {

namespace {

using config::i18n::trf;
using Kind = FirewallStatus::Kind;

// The lookup as a std::string, which the widgets take.
std::string tr(std::string_view text) { return std::string(config::i18n::tr(text)); }

// Bumped by every build of a page; probes that come back to an older build are dropped.
constexpr const char* kGeneration = "tarnquill-diagnostics-generation";

}  // namespace

// Blocks the calling thread for the bus connection and the reply, which is why run_probes calls it
// on the worker. No bus, no server and a late reply all give an empty result.
std::optional<std::string> notification_server() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "GetServerInformation", nullptr,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  // g_bus_get_sync handed over a reference, which is given back on both paths from here; the reply
  // does not need the connection any more.
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> name;
  // The call above names no expected reply type, so the shape is checked here: a reply without a
  // leading string gives no name.
  if (g_variant_n_children(reply) > 0) {
    GVariant* first = g_variant_get_child_value(reply, 0);
    // The string belongs to the variant, so it is copied into `name` before the variant is
    // released.
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) name = g_variant_get_string(first, nullptr);
    g_variant_unref(first);
  }
  g_variant_unref(reply);
  return name;
}

// The probes run one after another, so their waits add up. Without a listening port the firewall
// is not asked, and its field stays empty.
Probes run_probes(std::optional<std::uint16_t> listening, std::chrono::milliseconds limit) {
  Probes probes;
  if (listening) probes.firewall = firewall_status(*listening, limit);
  auto adb = run_command("adb", {"version"}, limit);
  // Being found is not enough: `adb version` must also exit with 0 within the limit.
  probes.adb = adb && adb->success;
  probes.notifier = notification_server();
  return probes;
}

// The row names the port in use, not the configured one: after a change from 27190 to 28000
// without a restart it still shows 27190. The configured port appears only when nothing listens.
CheckLine link_check(std::uint16_t configured, std::optional<std::uint16_t> listening) {
  if (listening)
    return {Check::Fine, tr("Связь с телефонами без ADB"), trf("Порт {} слушается, компьютер виден в сети.", *listening)};
  return {Check::Failed, tr("Связь с телефонами без ADB"),
          trf("Порт {} не открылся — занят другой программой? Смените порт ниже и перезапустите TarnQuill.",
              configured)};
}

CheckLine firewall_check(const FirewallStatus& status, std::uint16_t port) {
  const std::string title = tr("Брандмауэр");
  switch (status.kind) {
    case Kind::None:
      return {Check::Fine, title, tr("Брандмауэр не активен — открывать нечего.")};
    case Kind::Open:
      return {Check::Fine, title, trf("{}: порт {} открыт.", status.name, port)};
    case Kind::Closed:
      return {Check::Failed, title, trf("{}: порт {} закрыт — телефоны не смогут подключиться.", status.name, port)};
    // Leaves the switch for the return below it, which needs the firewall's name to make sense of
    // the row.
    case Kind::Unknown:
      break;
  }
  return {Check::Unknown, title,
          trf("{} активен; без прав администратора не проверить, открыт ли порт {}.", status.name, port)};
}

// Unknown has to count: it is the only kind firewall_status gives for an active ufw, so without it
// the button would not appear there.
bool can_open_port(const FirewallStatus& status) {
  return status.kind == Kind::Closed || status.kind == Kind::Unknown;
}

CheckLine adb_check(bool found) {
  if (found) return {Check::Fine, tr("ADB для полного режима"), tr("adb найден.")};
  return {Check::Failed, tr("ADB для полного режима"),
          tr("adb не найден — установите пакет android-tools (полный режим без него не работает).")};
}

CheckLine notifier_check(const std::optional<std::string>& name) {
  if (name) return {Check::Fine, tr("Уведомления на компьютере"), trf("Показывает {}.", *name)};
  return {Check::Failed, tr("Уведомления на компьютере"),
          tr("Нет службы уведомлений (mako, dunst, swaync, уведомления KDE/GNOME…) — уведомления телефона некуда показать.")};
}

CheckLine phone_app_check(const phone_link::LinkPhoneCheck& check) {
  CheckLine line;
  line.title = trf("Приложение на «{}»{}", check.name, check.online ? std::string() : tr(" (не в сети, последняя проверка)"));
  // No report from the phone is not a failure, so the row gets the question mark and the
  // permissions are not looked at.
  if (!check.status) {
    line.state = Check::Unknown;
    line.detail = tr("Телефон ещё не прислал проверку — обновите приложение TarnQuill на нём и откройте его.");
    return line;
  }
  const auto& s = *check.status;
  std::vector<std::string> missing;
  if (!s.notification_access) missing.push_back(tr("нет доступа к уведомлениям — уведомления не приходят"));
  if (!s.battery_unrestricted) missing.push_back(tr("ограничена работа в фоне — связь будет рваться"));
  if (!s.post_notifications) missing.push_back(tr("приложению запрещено показывать свои уведомления"));
  if (!s.sms) missing.push_back(tr("нет разрешения на SMS — ответить на SMS нельзя"));
  if (missing.empty()) {
    line.state = Check::Fine;
    line.detail = tr("Доступ к уведомлениям, работа в фоне и SMS — всё разрешено.");
    return line;
  }
  // Only missing notification access makes the row a failure. A phone that lacks just the SMS
  // permission gets the question mark with that one item listed; one that lacks both gets the
  // cross and two items.
  line.state = s.notification_access ? Check::Unknown : Check::Failed;
  line.detail = trf("{}.\nИсправить: открыть TarnQuill на телефоне — у каждого пункта есть кнопка.",
                    fmt::format("{}", fmt::join(missing, ";\n")));
  return line;
}

// One reachable phone is enough for the check mark: with three rows and one reachable the row is
// Fine, and the detail still covers the whole list.
CheckLine phones_check(const std::vector<daemon::PhoneRow>& rows) {
  if (rows.empty()) return {Check::Failed, tr("Телефоны"), tr("Нет телефонов: «Телефоны» → «Добавить телефон».")};
  bool reachable = false;
  for (const auto& row : rows) reachable = reachable || row.reachable;
  return {reachable ? Check::Fine : Check::Failed, tr("Телефоны"), fmt::format("{}", fmt::join(daemon::mode_label(rows), "\n"))};
}

namespace {
// The line with mark and title is appended first, and port_editor relies on that order when it
// removes the first child. An empty detail adds no label.
Gtk::Box* check_row(const CheckLine& line) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  row->add_css_class("card");
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  switch (line.state) {
    case Check::Fine:
      head->append(*label("✓", "success"));
      break;
    case Check::Failed:
      head->append(*label("✗", "error"));
      break;
    case Check::Unknown:
      head->append(*label("?", "muted"));
      break;
  }
  auto* title = label(line.title, "");
  title->set_hexpand(true);
  head->append(*title);
  row->append(*head);
  if (!line.detail.empty()) row->append(*label(line.detail, "muted"));
  return row;
}

void on_open_port_clicked(Gtk::Box& content, const Host& host, const std::string& name, std::uint16_t port,
                          Gtk::Button& button, Gtk::Label& status) {
  // Stays off while the request runs, so a second click cannot start another one beside it.
  button.set_sensitive(false);
  status.set_text(tr("Спросит пароль администратора…"));
  glib_bridge::run_in_worker<base::Result<void, std::string>>(
      [name, port, dirs = system_paths().tool_dirs] { return open_firewall_port(name, port, dirs); },
      [content = hold(content), host, button = hold(button),
       status = hold(status)](std::optional<base::Result<void, std::string>> result) {
        // Both levels must hold: the worker delivered a result, and that result is not an error.
        // The page is then rebuilt, so the firewall row comes from a new probe rather than from
        // the assumption that the port is open.
        if (result && *result) {
          build_diagnostics_page(*content, host);
          return;
        }
        button->set_sensitive(true);
        if (result) status->set_text(trf("Не получилось: {}", result->error()));
      });
}

void on_port_save_clicked(const Host& host, Gtk::SpinButton& spin, Gtk::Button& save) {
  // Converting a double outside the target's range is undefined, so the value is clamped to what
  // 16 bits hold before the cast.
  const auto port = static_cast<std::uint16_t>(std::clamp(spin.get_value(), 0.0, 65535.0));
  host->edit_config([port](config::Config& c) { c.link.port = port; });
  save.set_label(tr("Сохранено — перезапустите TarnQuill"));
}

Gtk::Box* port_editor(const Host& host, std::uint16_t configured) {
  auto* row = check_row({Check::Unknown, tr("Порт"),
                         tr("Если порт занят другой программой. Подействует после перезапуска TarnQuill; телефоны найдут новый порт сами.")});
  // Removes the mark and title line that check_row put first, leaving the card with its
  // explanation; the state and title passed above are therefore not shown.
  row->remove(*row->get_first_child());
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  line->append(*Gtk::make_managed<Gtk::Label>(tr("Порт")));
  auto* spin = Gtk::make_managed<Gtk::SpinButton>();
  spin->set_range(1024, 65535);
  spin->set_increments(1, 100);
  // Has to follow set_range, since the spin button clamps to the range in force: a configured port
  // of 80 would show as 1024.
  spin->set_value(configured);
  spin->set_width_chars(6);
  auto* save = button(tr("Сохранить"), "");
  save->signal_clicked().connect([host, spin, save] { on_port_save_clicked(host, *spin, *save); });
  line->append(*spin);
  line->append(*save);
  row->append(*line);
  return row;
}

// What the page reads of the daemon, on the GTK thread, before the probes start.
struct Snapshot {
  std::uint16_t configured = 0;
  std::optional<std::uint16_t> listening;
  std::vector<phone_link::LinkPhoneCheck> checks;
  std::vector<daemon::PhoneRow> phones;
};

void show_rows(Gtk::Box& content, const Host& host, const Snapshot& snap, const Probes& probes) {
  content.append(*check_row(link_check(snap.configured, snap.listening)));
  // Both are needed: the probes come back empty when the worker delivers nothing, even though the
  // link listens.
  if (snap.listening && probes.firewall) {
    auto* row = check_row(firewall_check(*probes.firewall, *snap.listening));
    if (can_open_port(*probes.firewall)) {
      auto* open = button(tr("Открыть порт"), "primary");
      open->set_halign(Gtk::Align::START);
      auto* status = label("", "muted");
      // The name and port are copied, because `probes` and `snap` are gone by the time of a click.
      open->signal_clicked().connect([&content, host, name = probes.firewall->name, port = *snap.listening, open,
                                      status] { on_open_port_clicked(content, host, name, port, *open, *status); });
      row->append(*open);
      row->append(*status);
    }
    content.append(*row);
  }
  // Shown whether or not the link listens, since the failed link row tells the user to change the
  // port below.
  content.append(*port_editor(host, snap.configured));
  content.append(*check_row(adb_check(probes.adb)));
  content.append(*check_row(notifier_check(probes.notifier)));
  for (const auto& check : snap.checks) content.append(*check_row(phone_app_check(check)));
  content.append(*check_row(phones_check(snap.phones)));
}

}  // namespace

void build_diagnostics_page(Gtk::Box& content, Host host) {
  static std::uintptr_t generation = 0;
  // The counter is shared by all content boxes and starts at 1, so a box without a stored number,
  // which reads as 0, matches no build.
  const std::uintptr_t mine = ++generation;
  g_object_set_data(G_OBJECT(content.gobj()), kGeneration, reinterpret_cast<gpointer>(mine));
  clear(content);
  auto* again = button(tr("Проверить снова"), "");
  again->set_halign(Gtk::Align::START);
  again->signal_clicked().connect([&content, host] { build_diagnostics_page(content, host); });
  content.append(*again);

  Snapshot snap;
  snap.configured = host->config()->link.port;
  snap.listening = host->link_port();
  snap.checks = host->link_phone_checks();
  snap.phones = host->phones();
  // The probes run tools that may hang: they go to a worker, the page shows this meanwhile.
  auto* waiting = label(tr("Проверяем…"), "muted");
  content.append(*waiting);
  // The worker receives only the port and the limit, by value; host and widgets stay with the
  // second function, which makes the rows.
  glib_bridge::run_in_worker<Probes>(
      [listening = snap.listening, limit = system_paths().probe_limit] { return run_probes(listening, limit); },
      [content = hold(content), host, snap, waiting, mine](std::optional<Probes> probes) {
        const auto current =
            reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(content->gobj()), kGeneration));
        // Must come before `waiting` is touched: a newer build has already cleared the box, so
        // that raw pointer may no longer name a living label.
        if (current != mine) return;
        content->remove(*waiting);
        // A worker that delivered nothing is shown as default probes: no firewall row, and both
        // adb and the notification server marked as failed.
        show_rows(*content, host, snap, probes.value_or(Probes{}));
      });
}

}  // namespace tarnquill::settings
