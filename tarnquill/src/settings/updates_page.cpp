/*
 * Clears the box it is given and adds nothing to it.
 */
#include "settings/widgets.hpp"
#include "settings/window.hpp"

namespace tarnquill::settings {

void build_updates_page(Gtk::Box& content, Host) { clear(content); }

}  // namespace tarnquill::settings
