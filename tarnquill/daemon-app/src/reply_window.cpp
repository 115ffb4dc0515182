// The small window that takes a typed reply when the notification server has no inline reply.
#include "notifications.hpp"

#include "config/i18n.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/window.h>

namespace tarnquill::notifications {

namespace {

using config::i18n::tr;
using config::i18n::trf;

class ReplyWindow : public Gtk::Window {
public:
  ReplyWindow(const std::string& title, ReplyContext context) : context_(std::move(context)) {
    set_title(trf("Ответ: {}", title));
    set_default_size(420, -1);
    box_.set_margin(12);
    entry_.set_placeholder_text(std::string(tr("Ответ…")));
    entry_.set_hexpand(true);
    send_.set_label(std::string(tr("Отправить")));
    box_.append(entry_);
    box_.append(send_);
    set_child(box_);
    entry_.signal_activate().connect([this] { send_reply(); });
    send_.signal_clicked().connect([this] { on_reply_clicked(); });
  }

  void focus_entry() { entry_.grab_focus(); }

private:
  void send_reply() {
    const std::string text = entry_.get_text();
    if (!text.empty()) {
      proto::Envelope env;
      auto* a = env.mutable_notification_action();
      a->set_key(context_.key);
      a->set_action_index(context_.action);
      a->set_reply_text(text);
      context_.service->send_to_device(context_.phone, std::move(env));
    }
    close();
  }
  // The button does what Enter in the entry does.
  void on_reply_clicked() { send_reply(); }

  ReplyContext context_;
  Gtk::Box box_{Gtk::Orientation::HORIZONTAL, 8};
  Gtk::Entry entry_;
  Gtk::Button send_;
};

}  // namespace

void show_reply_window(const Glib::RefPtr<Gtk::Application>& app, const std::string& title, ReplyContext context) {
  // Managed: GTK destroys it once it is closed.
  auto* window = Gtk::make_managed<ReplyWindow>(title, std::move(context));
  if (app) window->set_application(app);
  window->present();
  window->focus_entry();
}

}  // namespace tarnquill::notifications
