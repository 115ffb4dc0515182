#pragma once
// The settings window and the builders of its pages. GTK thread only.
#include "daemon/core/settings_host.hpp"

#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>

namespace tarnquill::settings {

using Host = std::shared_ptr<daemon::SettingsHost>;

// Opens the window, or presents the one already open.
void open_window(const Glib::RefPtr<Gtk::Application>& app, Host host);

// The phones page, refreshed every 2 s while it lives.
Gtk::Widget* phones_page(Gtk::Window& window, Host host);
// The add-phone dialogs over the settings window. `refresh` reruns the phones page's refresh;
// `done` runs once after a successful pairing.
void open_link_pairing_dialog(Gtk::Window& parent, Host host, std::function<void()> refresh);
void open_adb_pairing_dialog(Gtk::Window& parent, Host host, std::function<void()> done);
// Each empties the content box and fills it anew.
void build_webcam_page(Gtk::Box& content, Host host);
void build_diagnostics_page(Gtk::Box& content, Host host);
void build_updates_page(Gtk::Box& content, Host host);
// The calls page with its own frame.
Gtk::Widget* calls_page(Gtk::Window& window, Host host);

}  // namespace tarnquill::settings
