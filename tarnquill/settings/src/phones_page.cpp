/*
 * Builds the phones page and keeps it current by polling: a timer asks the host for its phones and
 * rebuilds the cards only when the answer differs from the one last drawn. The timer, the card
 * handlers and the add dialog share a PageState or parts of it, and the list box is held there
 * weakly, so refreshes stop once the page is gone. Card buttons only pass requests to the host;
 * what they change shows up with a later refresh. Handlers that need a redraw empty the row cache
 * instead of touching the widgets themselves.
 */
#include "config/i18n.hpp"
#include "pages.hpp"
#include "widgets.hpp"

#include <glibmm/main.h>
#include <gtkmm/switch.h>

#include <optional>

namespace tarnquill::settings {

namespace {

using config::i18n::tr;
using daemon::PhoneRow;

std::string str(std::string_view text) { return std::string(text); }

// Marks the serial of a phone known only over the link; such a card gets no full mode switch and
// no restart button.
constexpr std::string_view kLinkPrefix = "link:";

// The rows the cards on screen were built from; empty forces the next refresh to rebuild.
using RowCache = std::shared_ptr<std::optional<std::vector<PhoneRow>>>;

// A weak reference to the list box: GObject clears it when the box is finalised.
class WeakList {
public:
  explicit WeakList(Gtk::Box& box) : box_(box.gobj()) {
    // GObject writes null to the address of box_ when the box is finalised, so this object must
    // stay at one address; that is why copying is deleted.
    g_object_add_weak_pointer(G_OBJECT(box_), reinterpret_cast<gpointer*>(&box_));
  }
  ~WeakList() {
    // If the box is still alive it must forget this address, or it would later write into freed
    // memory.
    if (box_) g_object_remove_weak_pointer(G_OBJECT(box_), reinterpret_cast<gpointer*>(&box_));
  }
  WeakList(const WeakList&) = delete;
  WeakList& operator=(const WeakList&) = delete;

  // Null once the box is gone, so callers have to check it each time.
  Gtk::Box* get() const { return box_ ? Glib::wrap(GTK_BOX(box_)) : nullptr; }

private:
  GtkBox* box_;
};

struct PageState {
  Host host;
  RowCache cache;
  std::shared_ptr<WeakList> list;
  // Not owned: the window must outlive the cards, whose handlers open dialogs over it.
  Gtk::Window* window;
};

Gtk::Box* spacer() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  box->set_hexpand(true);
  return box;
}

// Emptying the cache makes the next refresh redraw the cards even if the host's rows compare equal
// to the old ones.
void on_forget_phone_clicked(const Host& host, const std::string& serial, const RowCache& cache) {
  host->forget_phone(serial);
  cache->reset();
}

void on_full_mode_switched(const Host& host, const std::string& serial, bool on) { host->set_full_mode(serial, on); }

// The completion captures only the cache, so it can run after the card or the whole page has gone;
// the redraw then comes with the next tick, if there is one.
void on_enable_full_mode_clicked(Gtk::Window& window, const Host& host, const RowCache& cache) {
  open_adb_pairing_dialog(window, host, [cache] { cache->reset(); });
}

void on_find_phone_clicked(const Host& host, const std::string& serial) { host->find_phone(serial, true); }
void on_find_phone_stop_clicked(const Host& host, const std::string& serial) { host->find_phone(serial, false); }
void on_restart_on_phone_clicked(const Host& host, const std::string& serial) { host->restart_on_phone(serial); }

// A phone without an entry in the config counts as having full mode on, so its switch starts on.
bool full_mode_on(const config::Config& config, const std::string& serial) {
  const auto it = config.devices.find(serial);
  return it == config.devices.end() || it->second.full_mode;
}

// Builds one card from a snapshot of the row. The handlers copy the host, serial and cache they
// need, because row and state are only references and the click comes much later.
Gtk::Box* phone_card(const PageState& state, const PhoneRow& row) {
  const bool link_only = row.serial.starts_with(kLinkPrefix);
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  card->add_css_class("card");

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  auto* dot = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  dot->add_css_class("dot");
  if (row.reachable) dot->add_css_class("on");
  dot->set_valign(Gtk::Align::CENTER);
  header->append(*dot);
  auto* names = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  names->append(*label(row.name, ""));
  names->append(*label(row.serial, "mono"));
  header->append(*names);
  header->append(*spacer());
  auto* mode = label(mode_text(row), "muted");
  mode->set_wrap(false);
  mode->set_valign(Gtk::Align::CENTER);
  header->append(*mode);
  auto* forget = button(str(tr("Удалить")), "danger");
  forget->set_valign(Gtk::Align::CENTER);
  forget->set_tooltip_text(str(tr("Забыть телефон. Сопряжение на телефоне при этом остаётся.")));
  forget->signal_clicked().connect(
      [host = state.host, serial = row.serial, cache = state.cache] { on_forget_phone_clicked(host, serial, cache); });
  header->append(*forget);
  card->append(*header);

  if (!link_only) {
    auto* setting = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    setting->add_css_class("setting-row");
    auto* text = label(str(tr("Полный режим (через отладку): экран, управление, звук")), "");
    text->set_wrap(false);
    setting->append(*text);
    setting->append(*spacer());
    auto* full = Gtk::make_managed<Gtk::Switch>();
    full->set_valign(Gtk::Align::CENTER);
    // Set before the handler is connected, so building the card changes nothing.
    full->set_active(full_mode_on(*state.host->config(), row.serial));
    full->property_active().signal_changed().connect(
        [host = state.host, serial = row.serial, full] { on_full_mode_switched(host, serial, full->get_active()); });
    setting->append(*full);
    card->append(*setting);
  }

  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  bool any = false;
  // Sets any, so that a phone with no possible action gets no empty button row.
  auto add = [&](Gtk::Button* b, std::string_view tooltip) {
    b->set_tooltip_text(str(tooltip));
    actions->append(*b);
    any = true;
  };
  // Offered to every phone that can be reached without full mode, link-only ones included, since
  // pairing adb is how they get it.
  if (row.reachable && !row.full) {
    auto* b = button(str(tr("Включить полный режим")), "");
    b->signal_clicked().connect([window = state.window, host = state.host, cache = state.cache] {
      on_enable_full_mode_clicked(*window, host, cache);
    });
    add(b, tr("Экран телефона, управление и звук — через отладку по Wi-Fi"));
  }
  if (row.link) {
    auto* find = button(str(tr("Найти телефон")), "");
    find->signal_clicked().connect([host = state.host, serial = row.serial] { on_find_phone_clicked(host, serial); });
    add(find, tr("Громкий сигнал на телефоне 30 секунд — даже в беззвучном режиме"));
    auto* stop = button(str(tr("Стоп")), "");
    stop->signal_clicked().connect(
        [host = state.host, serial = row.serial] { on_find_phone_stop_clicked(host, serial); });
    add(stop, tr("Выключить сигнал"));
  }
  if (!link_only && row.full) {
    // Pushes the restart button to the right edge, away from the everyday actions.
    actions->append(*spacer());
    auto* restart = button(str(tr("Перезапустить на телефоне")), "");
    restart->signal_clicked().connect(
        [host = state.host, serial = row.serial] { on_restart_on_phone_clicked(host, serial); });
    add(restart, tr("Заново настроить телефон: сервис, приложение, разрешения"));
  }
  if (any) card->append(*actions);
  return card;
}

// Compares the host's rows with those last drawn and returns if they are equal, so an idle page is
// not rebuilt under the user's pointer. An empty cache never matches, so the first call draws even
// when there are no phones and the hint has to appear. Does nothing when the list is gone, which
// lets dialogs call it late.
void refresh_phones_page(const PageState& state) {
  auto* list = state.list->get();
  if (!list) return;
  auto rows = state.host->phones();
  if (*state.cache && **state.cache == rows) return;
  clear(*list);
  if (rows.empty()) list->append(*label(str(tr("Нет телефонов — добавьте первый.")), "muted"));
  for (const auto& row : rows) list->append(*phone_card(state, row));
  *state.cache = std::move(rows);
}

}  // namespace

// The first match wins: full mode hides any status, and a status from the host, shown as it
// stands, hides the plain reachable or offline text.
std::string mode_text(const PhoneRow& row) {
  if (row.full) return str(tr("полный режим"));
  if (row.status) return *row.status;
  if (row.reachable) return str(tr("базовый режим"));
  return str(tr("не в сети"));
}

// Draws the page once before returning, so it does not open empty, and then starts the timer.
Gtk::Widget* phones_page(Gtk::Window& window, Host host, std::chrono::milliseconds period) {
  auto* page = page_box(str(tr("Телефоны")), str(tr("Подключаются сами, когда телефон в той же сети с включённой отладкой по Wi-Fi или по кабелю.")));
  auto* list = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  page->append(*list);

  auto state = std::make_shared<PageState>(
      PageState{std::move(host), std::make_shared<std::optional<std::vector<PhoneRow>>>(),
                std::make_shared<WeakList>(*list), &window});
  // Keeps the state alive for as long as the timer or a dialog holds a copy, but not the list box,
  // which state only watches.
  const std::function<void()> refresh = [state] { refresh_phones_page(*state); };
  refresh();

  auto tick = [refresh, list = state->list] {
    // Returning false ends the timer, which frees its hold on the state; without this it would run
    // on after the page was closed.
    if (!list->get()) return false;
    refresh();
    return true;
  };
  // Whole seconds go to the coarser timer, which GLib can group with others to wake the process
  // less often: 2000 ms becomes 2 s, while 250 ms needs the exact one.
  if (period.count() % 1000 == 0) {
    Glib::signal_timeout().connect_seconds(tick, static_cast<unsigned>(period.count() / 1000));
  } else {
    Glib::signal_timeout().connect(tick, static_cast<unsigned>(period.count()));
  }

  auto* add = button(str(tr("Добавить телефон")), "primary");
  add->set_halign(Gtk::Align::START);
  add->signal_clicked().connect([&window, host = state->host, refresh] { open_link_pairing_dialog(window, host, refresh); });
  page->append(*add);
  return page;
}

Gtk::Widget* phones_page(Gtk::Window& window, Host host) {
  return phones_page(window, std::move(host), std::chrono::seconds(2));
}

}  // namespace tarnquill::settings
