/*
 * Builds the notifications, video and general pages from the config as it stands when the page is
 * opened. None of them refreshes itself: a control shows its starting value and from then on
 * reports changes through a handler that edits the config through the host. Handlers capture
 * copies of the host and of the key they change, because the rows they were built from are gone by
 * the time the user clicks.
 */
#include "config/i18n.hpp"
#include "pages.hpp"
#include "widgets.hpp"

#include <glibmm/ustring.h>
#include <gtkmm/switch.h>

#include <algorithm>
#include <map>

namespace tarnquill::settings {

namespace {

using config::i18n::tr;

std::string str(std::string_view text) { return std::string(text); }

Gtk::Box* card(int spacing, Gtk::Orientation orientation = Gtk::Orientation::VERTICAL) {
  auto* box = Gtk::make_managed<Gtk::Box>(orientation, spacing);
  box->add_css_class("card");
  return box;
}

Gtk::Box* spacer() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  box->set_hexpand(true);
  return box;
}

// The config stores the muted packages, not the allowed ones, so switching on erases and switching
// off inserts. Both work on a set, so repeating either changes nothing.
void on_notification_app_switched(const Host& host, const std::string& package, bool on) {
  host->edit_config([package, on](config::Config& c) {
    if (on) {
      c.notifications.muted.erase(package);
    } else {
      c.notifications.muted.insert(package);
    }
  });
}

// The member pointer picks the setting, so one handler serves all three rows of the video page.
void on_video_option_toggled(const Host& host, std::uint32_t config::VideoConfig::*field, std::uint32_t value) {
  host->edit_config([field, value](config::Config& c) { c.video.*field = value; });
}

// The value is an index into kCodes and must match the choices in general_page. Anything above 2
// is brought down to 2, so 7 would give "en". The language is switched for later lookups before it
// is stored; text already on screen stays as it is.
void on_language_toggled(const Host& host, std::uint32_t value) {
  static constexpr const char* kCodes[] = {"auto", "ru", "en"};
  const std::string code = kCodes[std::min<std::uint32_t>(value, 2)];
  config::i18n::set_language(code, config::i18n::system_locale());
  host->edit_config([code](config::Config& c) { c.ui.language = code; });
}

}  // namespace

// Lowers the case as Unicode, so Cyrillic names are covered too, then compares raw bytes: "Ab"
// comes before "abc", and "B" after "a".
bool compare_names(const std::string& a, const std::string& b) {
  return Glib::ustring(a).lowercase().raw() < Glib::ustring(b).lowercase().raw();
}

std::vector<daemon::NotifyingApp> notification_rows(const std::vector<daemon::NotifyingApp>& apps,
                                                    const std::set<std::string>& muted) {
  // Keyed by package, which removes duplicates and gives the order that the stable sort keeps for
  // equal names. If a package occurs twice in apps, the later name wins.
  std::map<std::string, std::string> names;
  for (const auto& app : apps) names[app.package] = app.name;
  // try_emplace leaves a name already known from apps alone. With apps b "Zed" and a "zed" and c
  // muted, the map holds a, b, c and the sorted rows are c, zed, Zed.
  for (const auto& package : muted) names.try_emplace(package, package);
  std::vector<daemon::NotifyingApp> rows;
  for (auto& [package, name] : names) rows.push_back({package, name});
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return compare_names(a.name, b.name); });
  return rows;
}

Gtk::Widget* notifications_page(Host host) {
  auto* page = page_box(str(tr("Уведомления")),
                        str(tr("Приложения, от которых приходили уведомления. Выключенные не показываются на компьютере.")));
  // One config value serves both the rows and the switches, so the two agree on what is muted.
  const auto config = host->config();
  const auto rows = notification_rows(host->notification_apps(), config->notifications.muted);
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  if (rows.empty()) list->append(*label(str(tr("Пока не было ни одного уведомления.")), "muted"));
  for (const auto& row : rows) {
    auto* c = card(12, Gtk::Orientation::HORIZONTAL);
    auto* names = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    names->append(*label(row.name, ""));
    names->append(*label(row.package, "mono"));
    c->append(*names);
    c->append(*spacer());
    auto* on = Gtk::make_managed<Gtk::Switch>();
    on->set_valign(Gtk::Align::CENTER);
    // Set before the handler is connected, so opening the page does not write to the config.
    on->set_active(!config->notifications.muted.contains(row.package));
    on->property_active().signal_changed().connect(
        [host, package = row.package, on] { on_notification_app_switched(host, package, on->get_active()); });
    c->append(*on);
    list->append(*c);
  }
  page->append(*scrolled(*list));
  return page;
}

Gtk::Widget* video_page(Host host) {
  auto* page = page_box(str(tr("Видео")), str(tr("Качество трансляции экрана. Применяется к окнам, открытым после изменения.")));
  const auto video = host->config()->video;
  struct Row {
    std::string title;
    std::vector<Choice> choices;
    std::uint32_t config::VideoConfig::*field;
  };
  // Each row ties its choices to the config field they set. The numbers are stored as they are; 0
  // in the size row selects the source size.
  const Row rows[] = {
      {str(tr("Размер (длинная сторона)")),
       {{"1280", 1280}, {"1920", 1920}, {"2560", 2560}, {str(tr("Исходный")), 0}},
       &config::VideoConfig::max_size},
      {str(tr("Битрейт")),
       {{str(tr("4 Мбит/с")), 4000000}, {str(tr("8 Мбит/с")), 8000000}, {str(tr("16 Мбит/с")), 16000000}},
       &config::VideoConfig::bit_rate},
      {str(tr("Частота кадров")), {{"30", 30}, {"60", 60}}, &config::VideoConfig::max_fps},
  };
  for (const auto& row : rows) {
    auto* c = card(8);
    c->append(*label(row.title, ""));
    // video.*row.field reads the current value of this row's setting to preselect a choice.
    c->append(*segmented(row.choices, video.*row.field,
                         [host, field = row.field](std::uint32_t value) { on_video_option_toggled(host, field, value); }));
    page->append(*c);
  }
  return page;
}

Gtk::Widget* general_page(Host host) {
  auto* page = page_box(str(tr("Общие")), str(tr("Язык интерфейса TarnQuill.")));
  const auto& language = host->config()->ui.language;
  // Turns the stored code into the index used by the choices and by kCodes; any code other than
  // "ru" or "en" shows as the system choice.
  const std::uint32_t current = language == "ru" ? 1 : language == "en" ? 2 : 0;
  auto* c = card(8);
  c->append(*label(str(tr("Язык")), ""));
  // The two language names are left untranslated, so users can find their own whatever language is
  // set.
  c->append(*segmented({{str(tr("Как в системе")), 0}, {"Русский", 1}, {"English", 2}}, current,
                       [host](std::uint32_t value) { on_language_toggled(host, value); }));
  c->append(*label(str(tr("Полностью — после перезапуска TarnQuill.")), "muted"));
  page->append(*c);
  return page;
}

}  // namespace tarnquill::settings
