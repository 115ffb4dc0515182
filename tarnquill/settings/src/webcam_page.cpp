/*
 * Builds the webcam page from three parts: the state of the virtual camera, the shared camera
 * settings, and one card for each phone in full mode. Setting widgets write through
 * apply_webcam_setting, which saves and then restarts running bridges without rebuilding the page.
 * Setting up the module and toggling a phone change what the page must show, so both end in
 * build_webcam_page. The setup runs on a worker thread, and its callback works on widgets kept
 * through hold().
 */
#include "config/i18n.hpp"
#include "glib_bridge/worker.hpp"
#include "mirror/preview.hpp"
#include "mirror/webcam.hpp"
#include "settings/elevated.hpp"
#include "page_support.hpp"
#include "widgets.hpp"
#include "settings/window.hpp"

#include "base/log.hpp"

#include <gtkmm/application.h>
#include <gtkmm/checkbutton.h>

namespace tarnquill::settings {

namespace {

using config::i18n::tr;
using config::i18n::trf;

auto& log = base::log::target("tarnquill::settings");

Gtk::Label* plain(const std::string& text) { return label(text, ""); }

// Saves one webcam setting and restarts every running bridge with it.
void apply_webcam_setting(const Host& host, const std::function<void(config::WebcamConfig&)>& set) {
  // The settings are saved before any bridge is toggled, so a bridge that starts again finds the
  // new values.
  host->edit_config([set](config::Config& c) { set(c.webcam); });
  for (const auto& row : host->phones()) {
    // Phones with the webcam off are skipped; toggling them twice would start a bridge and stop it
    // again.
    if (!row.webcam) continue;
    // The first toggle turns the running bridge off, the second turns it on again.
    host->toggle_webcam(row.serial);
    host->toggle_webcam(row.serial);
  }
}

void add_choice_row(Gtk::Box& card, const Host& host, const std::string& title, const std::vector<Choice>& choices,
                    std::uint32_t current, std::function<void(config::WebcamConfig&, std::uint32_t)> set) {
  card.append(*plain(title));
  // `set` receives only the chosen number, and each caller turns it into its own field. The outer
  // lambda binds that number so edit_config can apply it to whatever config is current then.
  card.append(*segmented(choices, current, [host, set](std::uint32_t value) {
    apply_webcam_setting(host, [set, value](config::WebcamConfig& w) { set(w, value); });
  }));
}

void add_check(Gtk::Box& card, const Host& host, const std::string& text, bool active,
               std::function<void(config::WebcamConfig&, bool)> set) {
  auto* check = Gtk::make_managed<Gtk::CheckButton>(text);
  // Set before the handler is connected, so building the page saves nothing.
  check->set_active(active);
  // The raw `check` pointer is fine in the widget's own handler, which goes when the widget does.
  check->signal_toggled().connect([host, check, set] {
    const bool on = check->get_active();
    apply_webcam_setting(host, [set, on](config::WebcamConfig& w) { set(w, on); });
  });
  card.append(*check);
}

void on_webcam_setup_clicked(Gtk::Box& content, const Host& host, Gtk::Label& status, Gtk::Button& button) {
  // The button stays off while the worker runs, so a second click can't start a second setup.
  button.set_sensitive(false);
  status.set_text(std::string(tr("Настройка…")));
  // The callback may come after the window is closed or the page rebuilt, so it holds the widgets
  // instead of using the references.
  auto kept_content = hold(content);
  auto kept_status = hold(status);
  auto kept_button = hold(button);
  // The tool directories are read in the capture, on the calling thread; the worker gets its own
  // copy and touches no widget.
  glib_bridge::run_in_worker<base::Result<void, std::string>>(
      [dirs = system_paths().tool_dirs] { return setup_webcam_module(dirs); },
      [kept_content, host, kept_status, kept_button](std::optional<base::Result<void, std::string>> result) {
        // Two things can be missing: the outer optional is empty when the worker delivered no
        // result, and the inner Result holds an error when the setup itself failed. Success
        // rebuilds the page, which looks for the device again.
        if (result && *result) {
          build_webcam_page(*kept_content, host);
          return;
        }
        const std::string error = result ? result->error() : std::string(tr("ошибка"));
        kept_status->set_text(trf("Не получилось: {}", error));
        // Only a failure needs the button back, for another try; after success the whole card has
        // been replaced.
        kept_button->set_sensitive(true);
      });
}

void on_test_camera_clicked(Gtk::Button& button) {
  auto app = std::dynamic_pointer_cast<Gtk::Application>(Gio::Application::get_default());
  if (!app) return;
  // The device is looked up at each click, since it may have changed after the page was built.
  const auto device = mirror::webcam::find_loopback_device(system_paths().video4linux);
  if (!device) return;
  auto opened = mirror::preview::open(app, *device, std::string(tr("TarnQuill — проверка камеры")));
  if (!opened) {
    // The page has no status line beside this button, so the error goes into its tooltip as well
    // as the log.
    button.set_tooltip_text(opened.error().display());
    TQ_WARN(log, "webcam preview: " + opened.error().display());
  }
}

void device_card(Gtk::Box& content, const Host& host) {
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  card->add_css_class("card");
  if (auto device = mirror::webcam::find_loopback_device(system_paths().video4linux)) {
    card->append(*label(trf("Виртуальная камера: {}", *device), "success"));
  } else {
    card->append(*plain(std::string(tr("Виртуальная камера не настроена"))));
    card->append(*label(std::string(tr("Нужен модуль ядра v4l2loopback (пакет v4l2loopback-dkms в Arch, akmod-v4l2loopback в Fedora). «Настроить» загрузит его сейчас и при каждом запуске системы — понадобится пароль.")),
                        "muted"));
    auto* setup = button(std::string(tr("Настроить")), "primary");
    setup->set_halign(Gtk::Align::START);
    auto* status = label("", "muted");
    // The card's own widgets are captured as pointers; the handler belongs to `setup`, which sits
    // in the same card as `status`.
    setup->signal_clicked().connect(
        [&content, host, status, setup] { on_webcam_setup_clicked(content, host, *status, *setup); });
    card->append(*setup);
    card->append(*status);
  }
  content.append(*card);
}

void settings_card(Gtk::Box& content, const Host& host) {
  // A copy taken once, so all rows start from the same settings.
  const config::WebcamConfig w = host->config()->webcam;
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  card->add_css_class("card");
  // Two-way settings also use the numeric choice row: the bool becomes 1 or 0 to mark the active
  // button, and `v == 1` turns it back. With w.front true, value 1 is active, and choosing the
  // other button stores false.
  add_choice_row(*card, host, std::string(tr("Камера")),
                 {{std::string(tr("Фронтальная")), 1}, {std::string(tr("Основная")), 0}}, w.front ? 1 : 0,
                 [](config::WebcamConfig& c, std::uint32_t v) { c.front = v == 1; });
  // The stored height is itself the choice value: 720 marks \"720p\", while a height such as 900
  // from the config marks no button and stays until one is chosen.
  add_choice_row(*card, host, std::string(tr("Разрешение")), {{"480p", 480}, {"720p", 720}, {"1080p", 1080}}, w.height,
                 [](config::WebcamConfig& c, std::uint32_t v) { c.height = v; });
  add_choice_row(*card, host, std::string(tr("Формат кадра")), {{"16:9", 1}, {"4:3", 0}}, w.wide ? 1 : 0,
                 [](config::WebcamConfig& c, std::uint32_t v) { c.wide = v == 1; });
  add_choice_row(*card, host, std::string(tr("Частота кадров")), {{"15", 15}, {"30", 30}, {"60", 60}}, w.max_fps,
                 [](config::WebcamConfig& c, std::uint32_t v) { c.max_fps = v; });
  add_check(*card, host, std::string(tr("Микрофон телефона — как микрофон компьютера")), w.mic,
            [](config::WebcamConfig& c, bool on) { c.mic = on; });
  add_choice_row(*card, host, std::string(tr("Поворот")), {{"0°", 0}, {"90°", 90}, {"180°", 180}, {"270°", 270}},
                 w.rotation, [](config::WebcamConfig& c, std::uint32_t v) { c.rotation = v; });
  add_check(*card, host, std::string(tr("Отразить по горизонтали (как в зеркале)")), w.mirror,
            [](config::WebcamConfig& c, bool on) { c.mirror = on; });
  card->append(*label(std::string(tr("Если веб-камера уже включена, она сразу перезапустится с новыми настройками.")),
                      "muted"));
  content.append(*card);
}

void phone_cards(Gtk::Box& content, const Host& host) {
  bool any = false;
  for (const auto& row : host->phones()) {
    // Phones outside full mode get no card, and they don't count for the message at the end.
    if (!row.full) continue;
    any = true;
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    card->add_css_class("card");
    auto* name = plain(row.name);
    // A wrapping label in a row would otherwise shrink to its longest word.
    name->set_hexpand(true);
    card->append(*name);
    // Pushes the buttons to the right edge.
    auto* spacer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    spacer->set_hexpand(true);
    card->append(*spacer);
    if (row.webcam) {
      auto* test = button(std::string(tr("Проверить камеру")), "");
      test->set_tooltip_text(std::string(
          tr("Показать, что сейчас выдаёт виртуальная камера — как её увидит Zoom или браузер")));
      test->signal_clicked().connect([test] { on_test_camera_clicked(*test); });
      card->append(*test);
    }
    auto* toggle = row.webcam ? button(std::string(tr("Выключить")), "") : button(std::string(tr("Включить")), "primary");
    // The serial is copied into the handler because `row` ends with the loop. The rebuild
    // afterwards lets the button's text and the test button follow the new state.
    toggle->signal_clicked().connect([&content, host, serial = row.serial] {
      host->toggle_webcam(serial);
      build_webcam_page(content, host);
    });
    card->append(*toggle);
    content.append(*card);
  }
  if (!any) content.append(*label(std::string(tr("Нет телефонов в полном режиме.")), "muted"));
}

}  // namespace

void build_webcam_page(Gtk::Box& content, Host host) {
  // The box is emptied first, so this can be called on a filled page as often as needed.
  clear(content);
  device_card(content, host);
  settings_card(content, host);
  phone_cards(content, host);
}

}  // namespace tarnquill::settings
