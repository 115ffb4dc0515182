/*
 * Opens no window; a request for one only writes an info line to the log.
 */
#include "settings/window.hpp"

#include "base/log.hpp"

namespace tarnquill::settings {

void open_window(const Glib::RefPtr<Gtk::Application>&, Host) {
  TQ_INFO(base::log::target("tarnquill::settings"), "the settings window is not part of this build");
}

}  // namespace tarnquill::settings
