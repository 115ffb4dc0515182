/*
 * Both functions return at once: no dialog opens and the callback is not called.
 */
#include "settings/window.hpp"

namespace tarnquill::settings {

void open_link_pairing_dialog(Gtk::Window&, Host, std::function<void()>) {}
void open_adb_pairing_dialog(Gtk::Window&, Host, std::function<void()>) {}

}  // namespace tarnquill::settings
