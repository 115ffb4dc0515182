/*
 * Supplies the calls page through page_box, using neither window nor host.
 */
#include "settings/widgets.hpp"
#include "settings/window.hpp"

namespace tarnquill::settings {

Gtk::Widget* calls_page(Gtk::Window&, Host) { return page_box("Звонки", ""); }

}  // namespace tarnquill::settings
