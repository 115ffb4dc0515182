/*
 * Builds the updates page as a single card and rebuilds it whole whenever its state may have
 * changed. build_updates_page reads one status snapshot and derives the text, the buttons and the
 * spinner from it. A click on install or check hands the host a callback that rebuilds the page
 * when the work ends, then rebuilds the page at once from the status as it stands after the call.
 */
#include "config/i18n.hpp"
#include "page_support.hpp"
#include "widgets.hpp"
#include "settings/window.hpp"

#include "base/version.hpp"

#include <gio/gio.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/spinner.h>

namespace tarnquill::settings {

namespace {

using config::i18n::trf;

// The lookup as a std::string, which the widgets take.
std::string tr(std::string_view text) { return std::string(config::i18n::tr(text)); }

// Rebuilds the page when the updater's check or install has ended; a closed window's box is
// rebuilt unseen, which is harmless.
daemon::UpdateCallback refresh_updates_page(Gtk::Box& content, const Host& host) {
  // The result is ignored here, because the rebuilt page takes the outcome from a fresh
  // update_status().
  return [content = hold(content), host](const base::Result<void, std::string>&) {
    build_updates_page(*content, host);
  };
}

void on_open_website_clicked() {
  if (base::site_root.empty()) return;
  g_app_info_launch_default_for_uri(std::string(base::site_root).c_str(), nullptr, nullptr);
}

}  // namespace

void build_updates_page(Gtk::Box& content, Host host) {
  clear(content);
  const daemon::UpdateStatus status = host->update_status();
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  card->add_css_class("card");
  card->append(*label(trf("Установлена версия {}", base::app_version), ""));

  auto* daily = Gtk::make_managed<Gtk::CheckButton>(tr("Проверять обновления раз в день"));
  // Set before the handler is connected, so building the page saves nothing.
  daily->set_active(host->config()->update.check);
  daily->signal_toggled().connect([host, daily] {
    const bool on = daily->get_active();
    host->edit_config([on](config::Config& c) { c.update.check = on; });
  });
  card->append(*daily);

  const auto& available = status.pending_version;
  // A pending version shows this text and the site button when can_install is false, and only the
  // install button when it is true.
  if (available && !status.can_install) {
    card->append(*label(
        trf("Доступна версия {}. Эта копия TarnQuill не из пакета — скачайте новую с сайта.", *available), "muted"));
  }
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  if (available && status.can_install) {
    auto* install = button(trf("Обновить до {}", *available), "primary");
    install->set_sensitive(!status.busy);
    // The work is started before the rebuild, so the new page reads the status after the start.
    // The rebuild removes this very button; `content` stays valid because clear() takes out only
    // its children.
    install->signal_clicked().connect([&content, host] {
      host->install_update(refresh_updates_page(content, host));
      build_updates_page(content, host);
    });
    buttons->append(*install);
  } else if (available) {
    auto* site = button(tr("Открыть сайт"), "");
    site->signal_clicked().connect([] { on_open_website_clicked(); });
    buttons->append(*site);
  }
  auto* check = button(tr("Проверить сейчас"), "");
  check->set_sensitive(!status.busy);
  check->signal_clicked().connect([&content, host] {
    host->check_updates_now(refresh_updates_page(content, host));
    build_updates_page(content, host);
  });
  buttons->append(*check);
  // Nothing stops the spinner explicitly: it goes with the old card at the next rebuild.
  if (status.busy) {
    auto* spinner = Gtk::make_managed<Gtk::Spinner>();
    spinner->start();
    buttons->append(*spinner);
  }
  card->append(*buttons);
  if (status.status) card->append(*label(*status.status, "muted"));
  content.append(*card);
}

}  // namespace tarnquill::settings
