// Opens the settings window's add-phone dialogs over a plain parent window, against the daemon
// itself: its link server (a free port), its pairing tasks and its settings in the settings
// directory. Commands come one a line on standard input; answers are "@" lines on standard
// output:
//
//   link                opens the link pairing dialog; "@refresh" when it asks for a refresh
//   adb                 opens the wireless-debugging dialog; "@done" when its completion runs
//   dump                the newest dialog's shown widgets, one line each, then "@end"
//   click TEXT          activates the newest dialog's button labelled TEXT
//   entry N TEXT        sets the text of its Nth entry (from 0)
//   enter N             presses Enter in its Nth entry
//   close               closes it as its header bar's close button does
//   frame               "@painted" once it has been drawn again, for a screenshot
//   quit                ends the program (so does the end of standard input)
//
// Flags: --adb HOST:PORT (the adb server), --no-link (no link server), --code-lifetime-ms N.
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "config/i18n.hpp"
#include "config/paths.hpp"
#include "daemon/app/daemon.hpp"
#include "daemon/app/run.hpp"
#include "glib_bridge/executor.hpp"
#include "phone_link/identity.hpp"
#include "phone_link/server.hpp"
#include "settings/pairing_dialogs.hpp"

#include <boost/asio/ip/address.hpp>
#include <glibmm/main.h>
#include <gtkmm/application.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/picture.h>
#include <gtkmm/spinner.h>
#include <gtkmm/window.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace daemon = tarnquill::daemon;
namespace settings = tarnquill::settings;

// The data that marks the one-shot "after-paint" handler.
int painted_tag = 0;

void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string classes(const Gtk::Widget& widget) {
  std::string joined;
  for (const auto& c : widget.get_css_classes()) joined += (joined.empty() ? "" : ",") + c.raw();
  return joined.empty() ? "-" : joined;
}

// The widgets a user sees, in tree order.
void dump(Gtk::Widget& widget, std::vector<Gtk::Entry*>& entries) {
  if (!widget.get_mapped()) return;
  if (auto* b = dynamic_cast<Gtk::Button*>(&widget)) {
    line("@button " + std::string(b->get_sensitive() ? "sensitive" : "insensitive") + " " + classes(*b) + " " +
         b->get_label().raw());
    return;
  }
  if (auto* l = dynamic_cast<Gtk::Label*>(&widget)) {
    line("@label " + classes(*l) + " " + l->get_text().raw());
    return;
  }
  if (auto* e = dynamic_cast<Gtk::Entry*>(&widget)) {
    entries.push_back(e);
    line("@entry " + std::to_string(e->get_max_length()) + " " + e->get_placeholder_text().raw() + "|" +
         e->get_text().raw());
    return;
  }
  if (auto* s = dynamic_cast<Gtk::Spinner*>(&widget)) {
    line(std::string("@spinner ") + (s->get_spinning() ? "spinning" : "stopped"));
    return;
  }
  if (auto* p = dynamic_cast<Gtk::Picture*>(&widget)) {
    auto paintable = p->get_paintable();
    line("@picture " + std::to_string(paintable->get_intrinsic_width()) + "x" +
         std::to_string(paintable->get_intrinsic_height()));
    return;
  }
  for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) dump(*child, entries);
}

Gtk::Button* find_button(Gtk::Widget& widget, const std::string& text) {
  if (auto* b = dynamic_cast<Gtk::Button*>(&widget); b && b->get_label().raw() == text) return b;
  for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) {
    if (auto* found = find_button(*child, text)) return found;
  }
  return nullptr;
}

std::vector<Gtk::Entry*> find_entries(Gtk::Widget& widget) {
  std::vector<Gtk::Entry*> found;
  if (auto* e = dynamic_cast<Gtk::Entry*>(&widget)) found.push_back(e);
  for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling()) {
    auto more = find_entries(*child);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

std::shared_ptr<phone_link::LinkServer> start_link(base::Runtime& runtime, const config::Config& config,
                                                   base::Receiver<phone_link::LinkEvent>& events) {
  const auto path = config::config_path();
  auto identity = phone_link::LinkIdentity::load_or_create(path.parent_path(), "Test PC");
  if (!identity) {
    std::fprintf(stderr, "identity: %s\n", identity.error().display().c_str());
    return nullptr;
  }
  std::vector<phone_link::LinkPhone> paired;
  for (const auto& record : config.link.paired) paired.push_back(phone_link::LinkPhone::from_config(record));
  auto server = runtime.block_on(phone_link::LinkServer::start(runtime.executor(), std::move(*identity), 0,
                                                               std::move(paired)));
  if (!server) {
    std::fprintf(stderr, "link: %s\n", server.error().display().c_str());
    return nullptr;
  }
  auto shared = std::make_shared<phone_link::LinkServer>(std::move(*server));
  events = shared->take_events();
  return shared;
}

class Driver {
public:
  Driver(Glib::RefPtr<Gtk::Application> app, std::shared_ptr<daemon::Daemon> host, std::chrono::milliseconds lifetime)
      : app_(std::move(app)), host_(std::move(host)), lifetime_(lifetime) {
    parent_ = Gtk::make_managed<Gtk::Window>();
    parent_->set_title("parent");
    parent_->set_default_size(200, 100);
    app_->add_window(*parent_);
    parent_->present();
  }

  void command(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    in >> word;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (word == "link") {
      settings::open_link_pairing_dialog(*parent_, host_, [] { line("@refresh"); }, lifetime_);
    } else if (word == "adb") {
      settings::open_adb_pairing_dialog(*parent_, host_, [] { line("@done"); });
    } else if (word == "quit") {
      app_->quit();
      return;
    } else if (auto* dialog = newest()) {
      if (word == "dump") {
        std::vector<Gtk::Entry*> entries;
        line("@title " + dialog->get_title().raw());
        dump(*dialog, entries);
        line("@end");
      } else if (word == "click") {
        // "clicked" at once: a keyboard activation would click only after a delay.
        if (auto* b = find_button(*dialog, rest)) g_signal_emit_by_name(b->gobj(), "clicked");
        else line("@error no button " + rest);
      } else if (word == "entry" || word == "enter") {
        std::istringstream args(rest);
        std::size_t n = 0;
        args >> n;
        args.get();  // the blank before the text
        std::string value;
        std::getline(args, value);
        auto entries = find_entries(*dialog);
        if (n >= entries.size()) {
          line("@error no entry " + std::to_string(n));
        } else if (word == "entry") {
          entries[n]->set_text(value);
        } else {
          // What Enter's key binding does: the entry's text widget says "activate", the entry
          // passes it on.
          g_signal_emit_by_name(gtk_editable_get_delegate(GTK_EDITABLE(entries[n]->gobj())), "activate");
        }
      } else if (word == "close") {
        dialog->close();
      } else if (word == "frame") {
        g_signal_connect(gtk_widget_get_frame_clock(GTK_WIDGET(dialog->gobj())), "after-paint",
                         G_CALLBACK(+[](GdkFrameClock* clock, gpointer) {
                           g_signal_handlers_disconnect_matched(clock, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                                                &painted_tag);
                           line("@painted");
                         }),
                         &painted_tag);
        dialog->queue_draw();
      }
    } else {
      line("@error no dialog");
    }
    line("@ok " + word);
  }

private:
  // The newest window transient for the parent: the one on top.
  Gtk::Window* newest() {
    const auto windows = Gtk::Window::list_toplevels();
    std::erase_if(known_, [&](Gtk::Window* w) { return std::find(windows.begin(), windows.end(), w) == windows.end(); });
    for (auto* w : windows) {
      if (w != parent_ && w->get_visible() && std::find(known_.begin(), known_.end(), w) == known_.end())
        known_.push_back(w);
    }
    return known_.empty() ? nullptr : known_.back();
  }

  Glib::RefPtr<Gtk::Application> app_;
  std::shared_ptr<daemon::Daemon> host_;
  std::chrono::milliseconds lifetime_;
  Gtk::Window* parent_ = nullptr;
  std::vector<Gtk::Window*> known_;
};

}  // namespace

int main(int argc, char** argv) {
  base::log::init_from_env();
  std::string adb_address = "127.0.0.1:5037";
  bool with_link = true;
  auto lifetime = settings::LINK_CODE_LIFETIME;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--no-link") with_link = false;
    else if (flag == "--adb" && i + 1 < argc) adb_address = argv[++i];
    else if (flag == "--code-lifetime-ms" && i + 1 < argc) lifetime = std::chrono::milliseconds(std::stol(argv[++i]));
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  auto config = config::Config::load();
  if (!config) {
    std::fprintf(stderr, "settings: %s\n", config.error().display().c_str());
    return 1;
  }
  config::i18n::set_language(config->ui.language, config::i18n::system_locale());

  const auto colon = adb_address.rfind(':');
  const boost::asio::ip::tcp::endpoint adb_endpoint(boost::asio::ip::make_address(adb_address.substr(0, colon)),
                                                    static_cast<std::uint16_t>(std::stoi(adb_address.substr(colon + 1))));

  base::Runtime runtime(2);
  auto app = Gtk::Application::create("space.orvel.TarnQuill.DialogTest", Gio::Application::Flags::NON_UNIQUE);
  glib_bridge::MainContext main_context;
  auto ex = runtime.executor();

  base::Receiver<phone_link::LinkEvent> link_events;
  auto link = with_link ? start_link(runtime, *config, link_events) : nullptr;
  if (with_link && !link) return 1;

  // No supervisor runs: a paired phone's session waits for a status that never comes.
  auto [changes_tx, changes_rx] = base::channel<discovery::supervisor::KnownChange>(ex, 4);
  discovery::supervisor::StatusSender statuses(discovery::supervisor::StatusMap{});
  auto [feeds_tx, feeds_rx] = base::channel<daemon::NotificationFeed>(ex, base::unbounded);
  auto [dirty_tx, dirty_rx] = base::channel<daemon::TrayDirty>(ex, base::unbounded);
  daemon::SessionDeps deps{adb_client::AdbClient(adb_endpoint), nullptr, core::clipboard::ClipboardHub{},
                           std::make_shared<daemon::Registry>(), statuses.subscribe(ex), feeds_tx, dirty_tx, link};
  auto settings = std::make_shared<daemon::SettingsSaves>(std::move(*config), daemon::save_delay_option(),
                                                          daemon::lock_wait_option());
  // No update site: nothing is checked.
  daemon::UpdateOptions no_updates;
  no_updates.site_root.reset();
  auto host = std::make_shared<daemon::Daemon>(runtime, main_context.get_executor(), app, std::move(deps),
                                               std::move(settings), changes_tx, false, std::move(no_updates));
  host->start({}, std::move(link_events));

  std::unique_ptr<Driver> driver;
  app->signal_activate().connect([&] {
    driver = std::make_unique<Driver>(app, host, lifetime);
    line(link ? "@ready link_port=" + std::to_string(link->port()) : std::string("@ready"));
  });
  auto input = Glib::IOChannel::create_from_fd(STDIN_FILENO);
  Glib::signal_io().connect(
      [&](Glib::IOCondition) {
        Glib::ustring text;
        if (input->read_line(text) != Glib::IOStatus::NORMAL) {
          app->quit();
          return false;
        }
        std::string command = text.raw();
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
        if (driver) driver->command(command);
        return true;
      },
      input, Glib::IOCondition::IO_IN | Glib::IOCondition::IO_HUP);

  app->run(0, nullptr);
  driver.reset();
  host->stop(std::chrono::seconds(5));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!host->local_ended() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  host.reset();
  link.reset();
  return 0;
}
