// Shows the settings window's calls page alone in a window, over a stand-in of the daemon, so the
// page can be driven under Xvfb before the settings window's frame exists around it.
//
//   calls_page_tool [SERIAL=NAME ...]   phones that are reachable, in this order
//   input:  where <button label>[#N]    answers "@at X Y", the centre of the Nth (from 1) visible
//                                       button of that label in the X window, or "@at none" while
//                                       there is none on screen
//           quit
//   output: "@page <text> | ..."        the visible labels whenever they change, each with
//                                       " [error]" or " [success]" when it has that class
//           "@open_phone_bluetooth <serial>"
#include "settings/window.hpp"

#include "base/log.hpp"
#include "config/i18n.hpp"

#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/native.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace daemon = tarnquill::daemon;

void say(const std::string& line) { std::cout << '@' << line << std::endl; }

// Serves a fixed list of phones and a configuration held in a local store, and prints the request
// to open a phone's Bluetooth page. The other requests do nothing or answer with an empty value,
// so the page runs without a daemon behind it.
class Host final : public daemon::SettingsHost {
public:
  explicit Host(std::vector<daemon::PhoneRow> rows) : rows_(std::move(rows)) {}
  std::vector<daemon::PhoneRow> phones() override { return rows_; }
  // Reports the request as an output line, which is how a test sees that the page asked for it.
  void open_phone_bluetooth(const std::string& serial) override { say("open_phone_bluetooth " + serial); }

  void forget_phone(const std::string&) override {}
  void pair_adb_qr(discovery::pairing::QrCredentials, daemon::PairingCallback) override {}
  void pair_adb_code(std::string, std::optional<std::string>, daemon::PairingCallback) override {}
  std::vector<daemon::NotifyingApp> notification_apps() override { return {}; }
  std::shared_ptr<config::Config> config() override { return store_.config(); }
  // Changes go into the same store that config() reads from, so both work on one configuration.
  bool edit_config(config::Store::Change change) override { return store_.change(std::move(change)); }
  std::optional<phone_link::LinkPairingOffer> start_link_pairing(daemon::LinkPairingListener) override { return {}; }
  void cancel_link_pairing() override {}
  void set_full_mode(const std::string&, bool) override {}
  void restart_on_phone(const std::string&) override {}
  std::optional<std::uint16_t> link_port() override { return {}; }
  std::vector<phone_link::LinkPhoneCheck> link_phone_checks() override { return {}; }
  bool find_phone(const std::string&, bool) override { return false; }
  void toggle_webcam(const std::string&) override {}
  daemon::UpdateStatus update_status() override { return {}; }
  void check_updates_now(daemon::UpdateCallback) override {}
  void install_update(daemon::UpdateCallback) override {}

private:
  std::vector<daemon::PhoneRow> rows_;
  config::Store store_{config::Config{}};
};

// Walks the widget tree depth first and joins the texts with " | " in tree order. A hidden widget
// ends the walk of its branch, so labels under it are left out even if they are marked visible
// themselves.
void visible_labels(Gtk::Widget& widget, std::string& out) {
  if (!widget.get_visible()) return;
  if (auto* l = dynamic_cast<Gtk::Label*>(&widget); l && !l->get_text().empty()) {
    if (!out.empty()) out += " | ";
    out += l->get_text();
    if (l->has_css_class("error")) out += " [error]";
    if (l->has_css_class("success")) out += " [success]";
  }
  for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) visible_labels(*child, out);
}

// Searches depth first for the button with this label. skip is shared by the whole recursion and
// counts matches still to pass over: for the second match it starts at 1, the first match lowers
// it to 0, and the next one is returned.
Gtk::Button* find_button(Gtk::Widget& widget, const std::string& text, int& skip) {
  if (!widget.get_visible()) return nullptr;
  // The label is compared before skip-- runs, so buttons with another text do not use up the
  // count.
  if (auto* b = dynamic_cast<Gtk::Button*>(&widget); b && b->get_label().raw() == text && skip-- == 0) return b;
  for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) {
    if (auto* found = find_button(*child, text, skip)) return found;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  config::i18n::set_language("auto", config::i18n::system_locale());
  std::vector<daemon::PhoneRow> rows;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    daemon::PhoneRow row;
    // Without "=" the position is npos: this takes the whole argument, and npos + 1 wraps to 0 on
    // the next line, so the name equals the serial. "A1=Desk" gives serial A1 and name Desk.
    row.serial = arg.substr(0, eq);
    row.name = arg.substr(eq + 1);
    row.reachable = true;
    rows.push_back(std::move(row));
  }
  auto host = std::make_shared<Host>(std::move(rows));
  // NON_UNIQUE makes each run show its own window, where a second run would otherwise activate the
  // first.
  auto app = Gtk::Application::create("space.orvel.TarnQuill.CallsPageTool", Gio::Application::Flags::NON_UNIQUE);
  std::unique_ptr<Gtk::Window> window;
  std::string shown;
  std::string pending;

  app->signal_activate().connect([&] {
    window = std::make_unique<Gtk::Window>();
    window->set_title("TarnQuill calls page");
    window->set_default_size(960, 720);
    window->add_css_class("tarnquill");
    window->set_child(*tarnquill::settings::calls_page(*window, host));
    app->add_window(*window);
    window->present();

    // Polls the labels every 20 ms and prints them when the joined text differs from the last one.
    // Returning false once the window is gone removes the timer.
    Glib::signal_timeout().connect([&] {
      if (!window) return false;
      std::string now;
      visible_labels(*window, now);
      if (now != shown) say("page " + (shown = now));
      return true;
    }, 20);
    Glib::signal_io().connect(
        [&](Glib::IOCondition) {
          char buffer[256];
          const auto n = ::read(0, buffer, sizeof buffer);
          // End of input or a read error quits the application, so the tool does not outlive the
          // test that drives it.
          if (n <= 0) {
            app->quit();
            return false;
          }
          // A read may end in the middle of a line or bring several, so the bytes collect in
          // pending and complete lines are taken from its front.
          pending.append(buffer, static_cast<std::size_t>(n));
          for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line == "quit") app->quit();
            if (line.rfind("where ", 0) == 0 && window) {
              std::string text = line.substr(6);
              // "Answer#2" becomes the label "Answer" with skip 1; without "#" the first match is
              // meant.
              int skip = 0;
              if (const auto hash = text.rfind('#'); hash != std::string::npos) {
                skip = std::stoi(text.substr(hash + 1)) - 1;
                text.resize(hash);
              }
              auto* b = find_button(*window, text, skip);
              double sx = 0, sy = 0, x = 0, y = 0;
              // Not yet laid out: no place to tell.
              if (!b || !b->get_mapped() || b->get_width() == 0 ||
                  !b->translate_coordinates(*window, b->get_width() / 2.0, b->get_height() / 2.0, x, y)) {
                say("at none");
                // Goes on with the next line already in pending; the callback itself does not end.
                continue;
              }
              // The button's centre is relative to the window widget; the surface transform adds
              // where that widget begins inside its surface. With x = 100 and sx = 14 the answer
              // is 114.
              window->get_surface_transform(sx, sy);
              say("at " + std::to_string(int(x + sx)) + " " + std::to_string(int(y + sy)));
            }
          }
          return true;
        },
        0, Glib::IOCondition::IO_IN | Glib::IOCondition::IO_HUP);
  });
  // Passes the program name alone, so GTK does not try to read the SERIAL=NAME arguments as
  // options or files.
  const int status = app->run(1, argv);
  // The page goes with its window, ending a pending attempt.
  window.reset();
  say("bye");
  return status;
}
