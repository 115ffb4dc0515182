#include "bluetooth/pairing.hpp"
#include "config/i18n.hpp"
#include "glib_bridge/executor.hpp"
#include "widgets.hpp"
#include "settings/window.hpp"

#include <gtkmm/spinner.h>

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace tarnquill::settings {

namespace {

using config::i18n::tr;
using config::i18n::trf;

// The one Bluetooth pairing attempt of the page and the widgets that show it. Every report of an
// attempt carries its number: a report of an attempt that a newer one replaced touches nothing.
struct CallsPage {
  // The idle steps after a result; what is still queued goes with the page.
  glib_bridge::MainContext main;
  Host host;
  Gtk::Spinner* spinner = nullptr;
  Gtk::Label* status = nullptr;
  Gtk::Label* code = nullptr;
  Gtk::Box* question = nullptr;
  Gtk::Label* question_text = nullptr;
  std::unique_ptr<bluetooth::PairingSession> pending;
  unsigned attempt = 0;

  // The page is going away: the attempt ends quietly, since nobody can answer its questions now.
  ~CallsPage() {
    ++attempt;
    pending.reset();
  }

  void show_status(const std::string& text, const char* css_class) {
    for (const char* c : {"muted", "error", "success"}) status->remove_css_class(c);
    status->add_css_class(css_class);
    status->set_text(text);
  }
};

// A test build may shorten an attempt's limit (TQ_TEST_BLUETOOTH_LIMIT_MS): a real one lasts minutes.
bluetooth::Options pairing_options() {
  bluetooth::Options options;
#ifdef TQ_TEST_HOOKS
  if (const char* value = std::getenv("TQ_TEST_BLUETOOTH_LIMIT_MS"); value && *value) {
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    if (!*end && ms > 0) options.limit = std::chrono::milliseconds(ms);
  }
#endif
  return options;
}

using Current = std::function<std::shared_ptr<CallsPage>()>;

// The idle step after a result: the finished session leaves the slot, unless a newer attempt
// holds it by now.
void end_pending_bluetooth(const Current& current) {
  if (auto p = current()) p->pending.reset();
}

void show_bluetooth_result(CallsPage& page, const bluetooth::PairingResult& result, const Current& current) {
  page.spinner->stop();
  page.question->set_visible(false);
  page.code->set_visible(false);
  switch (result.kind) {
    case bluetooth::PairingResult::Kind::StartFailed:
      page.show_status(result.text, "error");
      break;
    case bluetooth::PairingResult::Kind::Failed:
      page.show_status(trf("Не получилось: {}", result.text), "error");
      break;
    case bluetooth::PairingResult::Kind::Paired:
      page.show_status(trf("Готово: «{}» подключён. На телефоне в настройках этого устройства должны быть включены «Звонки» (и «Мультимедиа», если звук тоже нужен здесь).",
                           result.text),
                       "success");
      break;
  }
  // Not here: the report may come from inside the session's own cancel.
  boost::asio::post(page.main.get_executor(), [current] { end_pending_bluetooth(current); });
}

void on_bluetooth_connect_clicked(const std::shared_ptr<CallsPage>& page, const std::string& serial) {
  const unsigned attempt = ++page->attempt;
  // The attempt before ends first; its report carries the old number and is dropped.
  page->pending.reset();
  page->code->set_visible(false);
  page->question->set_visible(false);
  page->show_status("", "muted");
  page->spinner->start();

  std::weak_ptr<CallsPage> weak = page;
  Current current = [weak, attempt]() -> std::shared_ptr<CallsPage> {
    auto p = weak.lock();
    return p && p->attempt == attempt ? p : nullptr;
  };
  bluetooth::Events events;
  events.opened = [current, serial](const std::string& name) {
    auto p = current();
    if (!p) return;
    p->show_status(trf("На телефоне открылись настройки Bluetooth: выберите «{}» в списке доступных устройств и подтвердите одинаковый код. Компьютер виден {} мин.",
                       name, 3),
                   "muted");
    p->host->open_phone_bluetooth(serial);
  };
  events.code = [current](const std::string& code) {
    if (auto p = current()) {
      p->code->set_text(trf("Введите на телефоне код {}", code));
      p->code->set_visible(true);
    }
  };
  events.question = [current](const bluetooth::Question& q) {
    auto p = current();
    if (!p) return;
    p->question_text->set_text(q.number ? trf("«{}» хочет подключиться. На телефоне тот же код {}?", q.device, *q.number)
                                        : trf("«{}» хочет подключиться.", q.device));
    p->question->set_visible(true);
  };
  events.question_closed = [current] {
    if (auto p = current()) p->question->set_visible(false);
  };
  events.done = [current](const bluetooth::PairingResult& result) {
    if (auto p = current()) show_bluetooth_result(*p, result, current);
  };
  page->pending = bluetooth::PairingSession::start(std::move(events), pairing_options());
}

}  // namespace

Gtk::Widget* calls_page(Gtk::Window&, Host host) {
  auto* box = page_box(std::string(tr("Звонки")),
                       std::string(tr("Звонок с телефона — через колонки и микрофон компьютера. Для этого телефон подключается к компьютеру по Bluetooth как к гарнитуре (так же работает «Связь с телефоном» в Windows); заодно по Bluetooth может идти и звук мультимедиа. Ответить или отклонить звонок можно прямо в уведомлении на компьютере.")));
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  box->append(*list);

  auto page = std::make_shared<CallsPage>();
  page->host = host;
  auto* status_line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  page->spinner = Gtk::make_managed<Gtk::Spinner>();
  page->status = label("", "muted");
  status_line->append(*page->spinner);
  status_line->append(*page->status);
  box->append(*status_line);

  page->code = label("", "");
  page->code->set_visible(false);
  box->append(*page->code);

  page->question = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  page->question->add_css_class("card");
  page->question_text = label("", "");
  page->question_text->set_hexpand(true);
  auto* accept = button(std::string(tr("Принять")), "primary");
  auto* reject = button(std::string(tr("Отклонить")), "");
  accept->signal_clicked().connect([page] {
    if (page->pending) page->pending->accept();
  });
  reject->signal_clicked().connect([page] {
    if (page->pending) page->pending->reject();
  });
  page->question->append(*page->question_text);
  page->question->append(*accept);
  page->question->append(*reject);
  page->question->set_visible(false);
  box->append(*page->question);

  bool any = false;
  for (const auto& phone : host->phones()) {
    if (!phone.reachable) continue;
    any = true;
    auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    card->add_css_class("card");
    auto* name = label(phone.name, "");
    // A wrapping label alone would shrink to its narrowest.
    name->set_hexpand(true);
    card->append(*name);
    auto* spacer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
    spacer->set_hexpand(true);
    card->append(*spacer);
    auto* connect = button(std::string(tr("Подключить по Bluetooth")), "primary");
    connect->signal_clicked().connect([page, serial = phone.serial] { on_bluetooth_connect_clicked(page, serial); });
    card->append(*connect);
    list->append(*card);
  }
  if (!any) list->append(*label(std::string(tr("Нет подключённых телефонов: подключите телефон, чтобы настроить звонки.")),
                                "muted"));
  return box;
}

}  // namespace tarnquill::settings
