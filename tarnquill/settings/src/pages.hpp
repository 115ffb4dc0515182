#pragma once
// The pages the window builds itself, and what their tests reach. GTK thread only.
#include "settings/window.hpp"

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace tarnquill::settings {

// The notifications page's rows: every app seen plus every muted package (named by its
// package), by package, then stably by display name ignoring case.
std::vector<daemon::NotifyingApp> notification_rows(const std::vector<daemon::NotifyingApp>& apps,
                                                    const std::set<std::string>& muted);
// Lower-cased names compared byte by byte; a prefix sorts first.
bool compare_names(const std::string& a, const std::string& b);

Gtk::Widget* notifications_page(Host host);
Gtk::Widget* video_page(Host host);
Gtk::Widget* general_page(Host host);

// The phones page refreshed every `period`.
Gtk::Widget* phones_page(Gtk::Window& window, Host host, std::chrono::milliseconds period);
// What a phone card says of the phone's mode (translated).
std::string mode_text(const daemon::PhoneRow& row);

}  // namespace tarnquill::settings
