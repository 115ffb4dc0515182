/*
 * Supplies the phones page through page_box, using neither window nor host.
 */
#include "settings/widgets.hpp"
#include "settings/window.hpp"

namespace tarnquill::settings {

Gtk::Widget* phones_page(Gtk::Window&, Host) { return page_box("Телефоны", ""); }

}  // namespace tarnquill::settings
