/*
 * Opens the settings window, or brings the open one to the front. A new window gets its pages
 * built one after another into a Gtk::Stack, with the sidebar beside it for switching; the build
 * time of each page is logged. current_window remembers the window between calls through a GObject
 * weak pointer, so it never keeps the window alive. Pages that rebuild themselves get a content
 * box inside a fixed frame, so title and subtitle survive a rebuild.
 */
#include "settings/window.hpp"

#include "base/log.hpp"
#include "base/version.hpp"
#include "config/i18n.hpp"
#include "mirror/hyprland.hpp"
#include "pages.hpp"
#include "settings/style.hpp"
#include "widgets.hpp"

#include <fmt/format.h>

#include <gtkmm/headerbar.h>
#include <gtkmm/image.h>
#include <gtkmm/stacksidebar.h>

#include <chrono>

namespace tarnquill::settings {

namespace {

using config::i18n::tr;

std::string str(std::string_view text) { return std::string(text); }

// The open window; GObject clears it when the window is finalised.
thread_local GtkWindow* current_window = nullptr;

void set_current_window(Gtk::Window& window) {
  // The old window's registration must go before the variable is overwritten. A closed window can
  // still be alive because something holds it, and its end would otherwise set the pointer to the
  // new window to null.
  if (current_window) g_object_remove_weak_pointer(G_OBJECT(current_window), reinterpret_cast<gpointer*>(&current_window));
  current_window = window.gobj();
  g_object_add_weak_pointer(G_OBJECT(current_window), reinterpret_cast<gpointer*>(&current_window));
}

// A page frame whose content box a page builder fills.
Gtk::Box* framed(const std::string& title, const std::string& subtitle, Gtk::Box*& content) {
  // The content box is returned through `content` but isn't in the page yet: the caller must
  // append it, or the page shows only its title and subtitle.
  auto* page = page_box(title, subtitle);
  content = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  return page;
}

Gtk::Box* sidebar(Gtk::Stack& stack) {
  auto* side = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  side->add_css_class("sidebar");

  auto* brand = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  brand->set_margin_start(24);
  brand->set_margin_top(20);
  brand->set_margin_bottom(16);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("space.orvel.TarnQuill");
  icon->set_pixel_size(22);
  brand->append(*icon);
  brand->append(*label("TarnQuill", "brand"));
  side->append(*brand);

  auto* nav = Gtk::make_managed<Gtk::StackSidebar>();
  // The sidebar follows the stack, so its entries come in the order of the add_page calls and
  // carry their titles.
  nav->set_stack(stack);
  nav->set_size_request(200, -1);
  nav->set_vexpand(true);
  side->append(*nav);

  auto* version = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  version->set_margin_start(24);
  version->set_margin_top(12);
  version->set_margin_bottom(14);
  version->append(*label(fmt::format("v{}", base::app_version), "version"));
  side->append(*version);
  return side;
}

}  // namespace

void open_window(const Glib::RefPtr<Gtk::Application>& app, Host host) {
  // A window that has been closed no longer belongs to an application, even if its object still
  // exists. Checking both means such a window is not presented again and a new one is built.
  if (current_window && gtk_window_get_application(current_window)) {
    gtk_window_present(current_window);
    return;
  }
  style::install_css();
  mirror::hyprland::ensure_rules();

  auto* window = Gtk::make_managed<Gtk::Window>();
  window->set_application(app);
  window->set_title(str(tr("TarnQuill — настройки")));
  window->set_icon_name("space.orvel.TarnQuill");
  window->set_default_size(960, 720);
  window->set_resizable(false);
  window->add_css_class("tarnquill");
  window->set_titlebar(*Gtk::make_managed<Gtk::HeaderBar>());

  auto* stack = Gtk::make_managed<Gtk::Stack>();
  stack->set_hexpand(true);

  // Every page is built before the window shows: their build times, for timing the opening.
  static auto& log = base::log::target("tarnquill::settings");
  using Clock = std::chrono::steady_clock;
  // Timing starts here, so the style set-up and the creation of the window are not part of the
  // total.
  const auto started = Clock::now();
  auto lap = started;
  std::string laps;
  // Adds the time since the previous call, in microseconds, and starts the next lap. It must
  // therefore run right after its page is added, or the time is counted to the next page. Two
  // pages give for example \" phones=1200 notifications=300\".
  const auto timed = [&](std::string_view page) {
    const auto now = Clock::now();
    laps += fmt::format(" {}={}", page, std::chrono::duration_cast<std::chrono::microseconds>(now - lap).count());
    lap = now;
  };

  add_page(*stack, *scrolled(*phones_page(*window, host)), "phones", str(tr("Телефоны")));
  timed("phones");
  add_page(*stack, *notifications_page(host), "notifications", str(tr("Уведомления")));
  timed("notifications");
  add_page(*stack, *video_page(host), "video", str(tr("Видео")));
  timed("video");
  add_page(*stack, *scrolled(*calls_page(*window, host)), "calls", str(tr("Звонки")));
  timed("calls");

  // One pointer serves the framed pages in turn. That is sound because the builders take the box
  // itself by reference, so handlers that keep `content` refer to the box and not to this
  // variable.
  Gtk::Box* content = nullptr;
  auto* webcam = framed(str(tr("Веб-камера")),
                        str(tr("Камера телефона — как веб-камера компьютера для звонков, браузера и OBS; микрофон телефона — как микрофон. Нужен полный режим и Android 12+; на телефоне при этом горит значок камеры.")),
                        content);
  build_webcam_page(*content, host);
  webcam->append(*content);
  add_page(*stack, *scrolled(*webcam), "webcam", str(tr("Веб-камера")));
  timed("webcam");

  auto* diagnostics = framed(str(tr("Диагностика")),
                             str(tr("Что TarnQuill настраивает сам — с проверкой и кнопкой «Исправить». Начните отсюда, если телефон не подключается.")),
                             content);
  diagnostics->append(*content);
  build_diagnostics_page(*content, host);
  add_page(*stack, *scrolled(*diagnostics), "diagnostics", str(tr("Диагностика")));
  timed("diagnostics");

  add_page(*stack, *general_page(host), "general", str(tr("Общие")));
  timed("general");

  // Without a site there is nowhere to get versions from, so the page and its sidebar entry are
  // left out.
  if (!base::site_root.empty()) {
    auto* updates = framed(str(tr("Обновления")),
                           str(tr("Новые версии с сайта TarnQuill. Ставятся пакетным менеджером — понадобится пароль.")),
                           content);
    build_updates_page(*content, host);
    updates->append(*content);
    add_page(*stack, *scrolled(*updates), "updates", str(tr("Обновления")));
  timed("updates");
  }

  auto* root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  root->append(*sidebar(*stack));
  root->append(*stack);
  window->set_child(*root);
  // Registered only now that the window is complete; from here on another call finds it and
  // presents it.
  set_current_window(*window);
  // Each lap begins with a space, so the first character is cut. The check for empty keeps substr
  // from throwing on a position past the end. The total also covers the sidebar, so it can exceed
  // the sum of the laps.
  TQ_DEBUG(log, "settings pages built",
           base::log::kv("total_us",
                         std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()),
           base::log::kv("pages_us", laps.substr(laps.empty() ? 0 : 1)));
  window->present();
}

}  // namespace tarnquill::settings
