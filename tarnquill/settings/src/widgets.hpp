#pragma once
// The small widget builders every page of the settings window uses. GTK thread only; every
// widget returned is managed by its future parent.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <gtkmm/stackpage.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnquill::settings {

// A vertical page with its title and subtitle; callers append their content.
Gtk::Box* page_box(const std::string& title, const std::string& subtitle);
// Left-aligned, wrapping, with one CSS class (none when empty).
Gtk::Label* label(const std::string& text, const std::string& css_class);
// A "v-btn" button, with `extra_class` too when it is not empty.
Gtk::Button* button(const std::string& text, const std::string& extra_class);
// Vertical scrolling only, expanding vertically, no overlay scrollbars.
Gtk::ScrolledWindow* scrolled(Gtk::Widget& child);
Glib::RefPtr<Gtk::StackPage> add_page(Gtk::Stack& stack, Gtk::Widget& child, const std::string& name,
                                      const std::string& title);

struct Choice {
  std::string label;
  std::uint32_t value = 0;
};

// One group of toggle buttons; `chosen` runs with the value of the button that became active.
// None is active when `current` matches no choice.
Gtk::Box* segmented(const std::vector<Choice>& choices, std::uint32_t current,
                    std::function<void(std::uint32_t)> chosen);

// Removes every child of the box.
void clear(Gtk::Box& box);

}  // namespace tarnquill::settings
