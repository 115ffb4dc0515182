// The two add-phone dialogs: pairing the companion app over the link, and pairing adb with the
// phone's wireless debugging. The pairing itself runs in the daemon; its results come back on
// the GTK thread and may arrive after the dialog was closed.
#include "settings/pairing_dialogs.hpp"

#include "widgets.hpp"

#include "config/i18n.hpp"
#include "discovery/pairing.hpp"

#include <gdkmm/memorytexture.h>
#include <glibmm/bytes.h>
#include <glibmm/main.h>
#include <gtkmm/entry.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/picture.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace tarnquill::settings {

namespace {

using config::i18n::trf;
using discovery::pairing::QrModules;
using PairResult = base::Result<std::string, std::string>;

// Copies the translation into a string the caller owns, so it can be handed on without regard to
// how long the looked-up text lives.
std::string tr(std::string_view text) { return std::string(config::i18n::tr(text)); }

// Cuts blanks from both ends only, so " 123456\n" becomes "123456" while a blank inside stays and
// is left for the caller's check. Empty or all-blank text gives an empty string; past that test at
// least one character is kept, so the search from the end must succeed.
std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

// Swaps one state class for another. Removing a class the label does not carry does nothing, but
// any class other than drop stays on the label.
void set_class(Gtk::Label& status, const char* drop, const char* add) {
  status.remove_css_class(drop);
  status.add_css_class(add);
}

// Common setup of both dialogs: modal over the parent, at a fixed width. The height of -1 lets the
// content decide it, which matters because the texts wrap and the user cannot resize the window.
void dress(Gtk::Window& window, Gtk::Window& parent, int width) {
  window.set_transient_for(parent);
  window.set_modal(true);
  window.set_title(tr("Добавить телефон"));
  window.set_default_size(width, -1);
  window.set_resizable(false);
  window.add_css_class("tarnquill");
  window.set_titlebar(*Gtk::make_managed<Gtk::HeaderBar>());
}

// A picture that keeps the code's full size, centred at the top.
Gtk::Box* qr_box(const QrModules& grid, int scale) {
  auto* picture = Gtk::make_managed<Gtk::Picture>(qr_texture(grid, scale));
  picture->set_can_shrink(false);
  // A row between them keeps the picture at its own width: measured for the dialog's whole
  // width, a picture keeping its aspect would ask for as much height.
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  row->append(*picture);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  box->add_css_class("qr");
  box->set_halign(Gtk::Align::CENTER);
  box->set_valign(Gtk::Align::START);
  box->append(*row);
  return box;
}

class LinkDialog;

// What the daemon's listener and the timer reach the dialog through: empty once it is gone.
struct LinkDialogRef {
  LinkDialog* dialog = nullptr;
};

// Shows one pairing offer at a time and replaces it when its code expires. Callbacks given to the
// host and to the timer capture ref_, never this, so a call that comes after the window is gone
// finds a null dialog and does nothing.
class LinkDialog : public Gtk::Window {
public:
  LinkDialog(Gtk::Window& parent, Host host, std::function<void()> refresh, std::chrono::milliseconds lifetime)
      : host_(std::move(host)), refresh_(std::move(refresh)), lifetime_(lifetime),
        ref_(std::make_shared<LinkDialogRef>(LinkDialogRef{this})) {
    dress(*this, parent, 460);
    auto* page = page_box(tr("Добавить телефон"),
                          tr("Наведите камеру телефона на код: откроется приложение TarnQuill (или страница, где его скачать). Телефон и компьютер должны быть в одной сети Wi-Fi."));
    content_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    page->append(*content_);
    auto* status_row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    spinner_ = Gtk::make_managed<Gtk::Spinner>();
    status_ = label("", "muted");
    status_->set_hexpand(true);  // wraps at the row's width, not at its own natural one
    status_row->append(*spinner_);
    status_row->append(*status_);
    // Must come after spinner_, status_ and content_ are created, because show_offer writes to all
    // three.
    show_offer();
    page->append(*status_row);
    auto* full = button(tr("Полный режим (экран, управление, звук)…"), "");
    full->set_tooltip_text(tr("Через отладку по Wi-Fi: нужен режим разработчика на телефоне"));
    full->signal_clicked().connect(sigc::mem_fun(*this, &LinkDialog::on_full_mode));
    page->append(*full);
    // The false connects on_close ahead of GTK's own close handler, so the host hears of the
    // cancellation before the window goes away.
    signal_close_request().connect(sigc::mem_fun(*this, &LinkDialog::on_close), false);
    set_child(*page);
  }

  ~LinkDialog() override {
    // Clear the pointer first: copies of ref_ held by the listener or the timer can outlive this
    // object.
    ref_->dialog = nullptr;
    expiry_.disconnect();
  }

private:
  // Starts a pairing with the host and fills content_ with its QR code and typed code. It runs
  // once from the constructor and again for each press of the new code button, so it first drops
  // the old widgets and the old timer; a timer left running would expire the new code too early.
  void show_offer() {
    clear(*content_);
    expiry_.disconnect();
    daemon::LinkPairingListener listener{
        [ref = ref_](const std::string& name) {
          if (ref->dialog) ref->dialog->on_phone_paired(name);
        },
        [ref = ref_] {
          if (ref->dialog) ref->dialog->on_code_expired();
        }};
    auto offer = host_->start_link_pairing(std::move(listener));
    // Without an offer there is no code to wait for, so the spinner and the timer are not started;
    // the full mode button below content_ stays usable.
    if (!offer) {
      content_->append(*label(tr("Связь с телефонами без ADB сейчас не работает: порт занят или закрыт. Проверьте в «Диагностика». Пока можно подключить телефон в полном режиме (ниже)."),
                              "error"));
      return;
    }
    content_->append(*qr_box(discovery::pairing::qr_modules(offer->url), 5));
    content_->append(*label(tr("Или в приложении на телефоне: «Добавить компьютер» и код"), "muted"));
    // Splits the code for easier reading: "123456" is shown as "123 456". The code must have at
    // least three characters, since substr(3) throws on a shorter one.
    auto* code = label(offer->code.substr(0, 3) + " " + offer->code.substr(3), "code");
    code->set_wrap(false);
    code->set_xalign(0.5F);
    code->set_halign(Gtk::Align::CENTER);
    content_->append(*code);
    spinner_->start();
    set_class(*status_, "success", "muted");
    status_->set_text(tr("Ждём телефон… Код действует 5 минут."));
    // The dialog keeps its own clock beside the listener's expiry callback, and both end in
    // on_code_expired. Returning false makes the timer fire once.
    expiry_ = Glib::signal_timeout().connect(
        [ref = ref_] {
          if (ref->dialog) ref->dialog->on_code_expired();
          return false;
        },
        static_cast<unsigned>(lifetime_.count()));
  }

  // Leaves expiry_ running; the "success" class set here is what later tells on_code_expired to do
  // nothing. The refresh lets the caller show the new phone at once.
  void on_phone_paired(const std::string& name) {
    spinner_->stop();
    set_class(*status_, "muted", "success");
    status_->set_text(trf("Подключён телефон «{}». Уведомления и буфер обмена уже работают.", name));
    if (refresh_) refresh_();
  }

  // The code's time is up, or the link server closed its window after too many wrong codes:
  // either way the code shown no longer pairs.
  void on_code_expired() {
    expiry_.disconnect();
    // The label's class doubles as the dialog's state: once a phone has paired, an expiry must not
    // replace the success text or offer another code.
    if (status_->has_css_class("success")) return;
    spinner_->stop();
    status_->set_text(tr("Код устарел."));
    auto* again = button(tr("Новый код"), "primary");
    again->signal_clicked().connect(sigc::mem_fun(*this, &LinkDialog::show_offer));
    // The button goes into content_, so the clear at the start of show_offer removes it together
    // with the expired code.
    content_->append(*again);
  }

  // Opens the adb dialog over this dialog's own parent, so it does not depend on this window
  // staying open; this window serves as parent only if none is set. refresh_ becomes that dialog's
  // completion and so runs only on a success.
  void on_full_mode() {
    auto* parent = get_transient_for();
    open_adb_pairing_dialog(parent ? *parent : *this, host_, refresh_);
  }

  // Withdraws the offer whether or not a phone has paired. Returning false lets GTK go on and
  // close the window; true would keep it open.
  bool on_close() {
    host_->cancel_link_pairing();
    return false;
  }

  Host host_;
  std::function<void()> refresh_;
  std::chrono::milliseconds lifetime_;
  // Shared with every listener and timer callback; the destructor empties it rather than freeing
  // it.
  std::shared_ptr<LinkDialogRef> ref_;
  // Holds only what belongs to the current offer. This and the pointers below are owned by the
  // widget tree and are valid while the window lives.
  Gtk::Box* content_ = nullptr;
  Gtk::Spinner* spinner_ = nullptr;
  Gtk::Label* status_ = nullptr;
  sigc::connection expiry_;
};

class AdbDialog;

// The dialog's pairing completion, shared by the QR pairing and every code attempt. It outlives
// the window: a success after the dialog was closed still runs the caller's completion.
struct AdbPairing {
  // Set by the first success and never reset; a failure leaves it false so that another attempt
  // can still succeed.
  bool done = false;
  // Emptied when it is run, so it runs at most once.
  std::function<void()> completion;
  // Null once the window is destroyed; on_result then skips the widgets but still runs the
  // completion.
  AdbDialog* dialog = nullptr;
};

// Offers two ways to pair at once: the QR pairing starts with the window and goes on while the
// user types codes on the other tab. Both report to on_result through the shared AdbPairing, and
// the first success wins. Closing the window cancels nothing here.
class AdbDialog : public Gtk::Window {
public:
  AdbDialog(Gtk::Window& parent, Host host, std::function<void()> completion)
      : host_(std::move(host)), pairing_(std::make_shared<AdbPairing>()) {
    pairing_->completion = std::move(completion);
    pairing_->dialog = this;
    dress(*this, parent, 440);
    auto* page = page_box(tr("Добавить телефон"), tr("На телефоне: Настройки → Для разработчиков → Отладка по Wi-Fi. Телефон и компьютер должны быть в одной сети."));
    stack_ = Gtk::make_managed<Gtk::Stack>();
    page->append(*segmented({{tr("QR-код"), 0}, {tr("По коду"), 1}}, 0,
                            [this](std::uint32_t mode) { stack_->set_visible_child(mode == 0 ? "qr" : "code"); }));

    auto* status_row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    spinner_ = Gtk::make_managed<Gtk::Spinner>();
    spinner_->start();
    status_ = label(tr("Ждём телефон… (до 2 минут)"), "muted");
    status_->set_hexpand(true);
    status_row->append(*spinner_);
    status_row->append(*status_);

    // One set of credentials serves both the picture and the pairing request, so the host waits
    // for exactly the code on screen. The matrix has to be drawn before the credentials are moved
    // away at the end of the constructor.
    auto credentials = discovery::pairing::qr_credentials();
    auto* qr = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    qr->append(*label(tr("«Подключить устройство с помощью QR-кода» и наведите камеру на код."), "muted"));
    qr->append(*qr_box(credentials.qr_matrix(), 6));
    stack_->add(*qr, "qr");

    auto* code = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    code->append(*label(tr("«Подключить устройство с помощью кода» — введите 6 цифр. Адрес телефона компьютер найдёт сам; если не находит (сеть блокирует mDNS), укажите IP-адрес и порт, показанные под кодом."),
                        "muted"));
    code_entry_ = Gtk::make_managed<Gtk::Entry>();
    code_entry_->set_placeholder_text(tr("Код из 6 цифр"));
    code_entry_->set_max_length(6);
    code_entry_->set_input_purpose(Gtk::InputPurpose::DIGITS);
    addr_entry_ = Gtk::make_managed<Gtk::Entry>();
    addr_entry_->set_placeholder_text(tr("IP-адрес и порт, необязательно (192.168.1.5:37123)"));
    connect_ = button(tr("Подключить"), "primary");
    connect_->set_halign(Gtk::Align::START);
    connect_->signal_clicked().connect(sigc::mem_fun(*this, &AdbDialog::on_code_submit));
    code_entry_->signal_activate().connect(sigc::mem_fun(*this, &AdbDialog::on_code_submit));
    code->append(*code_entry_);
    code->append(*addr_entry_);
    code->append(*connect_);
    stack_->add(*code, "code");
    stack_->set_visible_child("qr");

    page->append(*stack_);
    page->append(*status_row);
    auto* close = button(tr("Закрыть"), "");
    close->set_halign(Gtk::Align::END);
    close->signal_clicked().connect([this] { this->close(); });
    page->append(*close);
    set_child(*page);

    // Comes last, when all widgets exist, because on_result writes to the spinner and the status.
    // The callback captures the shared pairing instead of this, since the result may arrive after
    // the window is gone.
    host_->pair_adb_qr(std::move(credentials), [pairing = pairing_](PairResult result) {
      on_result(*pairing, std::move(result));
    });
  }

  ~AdbDialog() override { pairing_->dialog = nullptr; }

private:
  // Runs for the button and for Enter in the code field. It checks the code locally, so a mistyped
  // one costs no attempt, then hands code and address to the host; the answer comes back through
  // on_result.
  void on_code_submit() {
    const auto code = trim(code_entry_->get_text().raw());
    if (!discovery::pairing::is_valid_code(code)) {
      set_class(*status_, "muted", "error");
      status_->set_text(tr("Код — 6 цифр, как на экране телефона."));
      return;
    }
    // The address is only trimmed here, not checked. A blank field goes on as nullopt rather than
    // as an empty string, which also selects the status text.
    const auto addr = trim(addr_entry_->get_text().raw());
    set_class(*status_, "error", "muted");
    status_->set_text(addr.empty() ? tr("Ищем телефон в сети…") : tr("Подключаемся…"));
    // An earlier result has hidden and stopped the spinner, so it needs both calls to come back.
    spinner_->set_visible(true);
    spinner_->start();
    connect_->set_sensitive(false);
    host_->pair_adb_code(code, addr.empty() ? std::nullopt : std::optional<std::string>(addr),
                         [pairing = pairing_](PairResult result) {
                           // Done before on_result, which returns early once the other way has
                           // succeeded and would leave the button disabled.
                           if (pairing->dialog) pairing->dialog->connect_->set_sensitive(true);
                           on_result(*pairing, std::move(result));
                         });
  }

  // Common end of the QR pairing and every code attempt. It is static and takes the shared state
  // because the dialog may no longer exist. For example, a failed code shows the error and leaves
  // the QR pairing open; if that then succeeds, the error is replaced and the completion runs.
  static void on_result(AdbPairing& pairing, PairResult result) {
    // After a success, the other way's later result changes nothing.
    if (pairing.done) return;
    if (result.has_value()) pairing.done = true;
    if (auto* dialog = pairing.dialog) {
      dialog->spinner_->stop();
      dialog->spinner_->set_visible(false);
      auto& status = *dialog->status_;
      // Either class may be set, depending on whether the last thing shown was a wait or a
      // failure, so both are removed.
      status.remove_css_class("muted");
      status.remove_css_class("error");
      if (result.has_value()) {
        status.add_css_class("success");
        status.set_text(
            trf("Сопряжено ({}). Телефон подключится через несколько секунд и появится в списке.", *result));
      } else {
        status.add_css_class("error");
        status.set_text(trf("Не получилось: {}", result.error()));
      }
    }
    // Takes the completion out of the shared state before calling it, so it cannot run twice and
    // whatever it captured is released right after the call. It runs outside the dialog check on
    // purpose.
    if (result.has_value() && pairing.completion) std::exchange(pairing.completion, nullptr)();
  }

  Host host_;
  std::shared_ptr<AdbPairing> pairing_;
  Gtk::Stack* stack_ = nullptr;
  Gtk::Spinner* spinner_ = nullptr;
  Gtk::Label* status_ = nullptr;
  Gtk::Entry* code_entry_ = nullptr;
  Gtk::Entry* addr_entry_ = nullptr;
  Gtk::Button* connect_ = nullptr;
};

}  // namespace

// Draws the code as RGBA bytes, row by row, with a light margin of four modules on each side,
// which QR readers need to find the code. With a width of 21 and a scale of 5 the side is (21 + 8)
// * 5 = 145 pixels and the buffer 145 * 145 * 4 = 84100 bytes.
std::vector<std::uint8_t> qr_pixels(const QrModules& grid, int scale) {
  const auto side = static_cast<std::size_t>((grid.width + 8) * scale);
  // Starts as opaque white, so only dark modules need drawing and the margin needs no code of its
  // own.
  std::vector<std::uint8_t> pixels(side * side * 4, 0xFF);
  for (int row = 0; row < grid.width; ++row) {
    for (int column = 0; column < grid.width; ++column) {
      if (!grid.dark(column, row)) continue;
      // Each module becomes a square of scale by scale pixels, shifted by the margin: at scale 5,
      // module 0 covers pixels 20 to 24.
      for (int y = (row + 4) * scale; y < (row + 5) * scale; ++y) {
        for (int x = (column + 4) * scale; x < (column + 5) * scale; ++x) {
          auto* pixel = &pixels[(static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x)) * 4];
          // Only the colour bytes change; the fourth byte, alpha, stays at 0xFF.
          pixel[0] = pixel[1] = pixel[2] = 0;
        }
      }
    }
  }
  return pixels;
}

Glib::RefPtr<Gdk::Texture> qr_texture(const QrModules& grid, int scale) {
  // Must be the same formula as in qr_pixels, or the texture's size and row length would not fit
  // the buffer.
  const int side = (grid.width + 8) * scale;
  const auto pixels = qr_pixels(grid, scale);
  // The bytes object copies the pixels, so the local vector may go when this returns. The last
  // argument is the length of a row in bytes, four per pixel with no padding.
  return Gdk::MemoryTexture::create(side, side, Gdk::MemoryTexture::Format::R8G8B8A8,
                                    Glib::Bytes::create(pixels.data(), pixels.size()),
                                    static_cast<gsize>(side) * 4);
}

// Takes the lifetime as an argument so that a caller can have the code expire sooner or later than
// the default used by the overload below.
void open_link_pairing_dialog(Gtk::Window& parent, Host host, std::function<void()> refresh,
                              std::chrono::milliseconds code_lifetime) {
  Gtk::make_managed<LinkDialog>(parent, std::move(host), std::move(refresh), code_lifetime)->present();
}

void open_link_pairing_dialog(Gtk::Window& parent, Host host, std::function<void()> refresh) {
  open_link_pairing_dialog(parent, std::move(host), std::move(refresh), LINK_CODE_LIFETIME);
}

// done runs at most once, after the first successful pairing, possibly when the window is already
// closed.
void open_adb_pairing_dialog(Gtk::Window& parent, Host host, std::function<void()> done) {
  Gtk::make_managed<AdbDialog>(parent, std::move(host), std::move(done))->present();
}

}  // namespace tarnquill::settings
