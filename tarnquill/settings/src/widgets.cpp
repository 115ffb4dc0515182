/*
 * Implements the shared widget builders: each makes a managed widget, sets its CSS classes and
 * layout, and returns it for the caller to place in a parent. page_box is composed from label;
 * segmented is the only one with behaviour, turning a group of toggle buttons into a single-choice
 * input.
 */
#include "widgets.hpp"

#include <gtkmm/togglebutton.h>

namespace tarnquill::settings {

Gtk::Label* label(const std::string& text, const std::string& css_class) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->set_xalign(0.0F);
  l->set_wrap(true);
  if (!css_class.empty()) l->add_css_class(css_class);
  return l;
}

Gtk::Box* page_box(const std::string& title, const std::string& subtitle) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  box->add_css_class("page");
  box->append(*label(title, "page-title"));
  box->append(*label(subtitle, "muted"));
  return box;
}

Gtk::Button* button(const std::string& text, const std::string& extra_class) {
  auto* b = Gtk::make_managed<Gtk::Button>(text);
  b->add_css_class("v-btn");
  if (!extra_class.empty()) b->add_css_class(extra_class);
  return b;
}

Gtk::ScrolledWindow* scrolled(Gtk::Widget& child) {
  auto* s = Gtk::make_managed<Gtk::ScrolledWindow>();
  s->set_child(child);
  s->set_vexpand(true);
  // Without horizontal scrolling the child's minimum width becomes the minimum of this widget too,
  // which is why wrapping labels matter on the pages.
  s->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  s->set_overlay_scrolling(false);
  return s;
}

Glib::RefPtr<Gtk::StackPage> add_page(Gtk::Stack& stack, Gtk::Widget& child, const std::string& name,
                                      const std::string& title) {
  return stack.add(child, name, title);
}

Gtk::Box* segmented(const std::vector<Choice>& choices, std::uint32_t current,
                    std::function<void(std::uint32_t)> chosen) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  row->add_css_class("segmented");
  row->set_halign(Gtk::Align::START);
  Gtk::ToggleButton* first = nullptr;
  for (const auto& choice : choices) {
    auto* b = Gtk::make_managed<Gtk::ToggleButton>(choice.label);
    if (first) {
      // Joining the first button's group makes the row exclusive: activating one button releases
      // the other.
      b->set_group(*first);
    } else {
      first = b;
    }
    // Set before the handler is connected, so building the row chooses nothing.
    if (choice.value == current) b->set_active(true);
    // A change of choice toggles two buttons. Going from 720 to 1080, the 720 button reports
    // inactive and is ignored, and the 1080 button calls chosen(1080), so each change is reported
    // once.
    b->signal_toggled().connect([b, value = choice.value, chosen] {
      if (b->get_active()) chosen(value);
    });
    row->append(*b);
  }
  return row;
}

void clear(Gtk::Box& box) {
  while (auto* child = box.get_first_child()) box.remove(*child);
}

}  // namespace tarnquill::settings
