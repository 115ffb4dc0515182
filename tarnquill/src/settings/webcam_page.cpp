/*
 * Clears the box it is given and puts no widgets in.
 */
#include "settings/widgets.hpp"
#include "settings/window.hpp"

namespace tarnquill::settings {

void build_webcam_page(Gtk::Box& content, Host) { clear(content); }

}  // namespace tarnquill::settings
