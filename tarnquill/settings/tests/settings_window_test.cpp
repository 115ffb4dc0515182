// The settings window's pieces under a real X server: the stylesheet and fonts, the segmented
// rows, the notification list's order and the phones page's refresh.
#include "config/i18n.hpp"
#include "pages.hpp"
#include "settings/style.hpp"
#include "widgets.hpp"
#include "test_support/processes.hpp"
#include "test_support/temp_dir.hpp"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <gtkmm/application.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/settings.h>
#include <gtkmm/switch.h>
#include <gtkmm/togglebutton.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using tarnquill::daemon::NotifyingApp;
using tarnquill::daemon::PhoneRow;

// Only what the pages call; the rest is never reached from them.
class FakeHost : public tarnquill::daemon::SettingsHost {
public:
  // What phones() hands out at each poll; a test edits it in place to make the next tick see a
  // change.
  std::vector<PhoneRow> rows;
  // Records the calls in order as plain text, such as "full R5CT1 on", so that one comparison
  // checks the method, the arguments and the sequence together.
  std::vector<std::string> calls;
  // Has to stay above settings: members are initialised in declaration order, and settings starts
  // from a call on this store.
  config::Store store{config::Config{}};
  std::shared_ptr<config::Config> settings = store.config();

  // Counts the phones() calls. The page polls through phones(), so a count that stands still shows
  // that its timer has stopped.
  int snapshots = 0;

  std::vector<PhoneRow> phones() override {
    ++snapshots;
    return rows;
  }
  void forget_phone(const std::string& serial) override { calls.push_back("forget " + serial); }
  void pair_adb_qr(discovery::pairing::QrCredentials, tarnquill::daemon::PairingCallback) override {}
  void pair_adb_code(std::string, std::optional<std::string>, tarnquill::daemon::PairingCallback) override {}
  std::vector<NotifyingApp> notification_apps() override { return {}; }
  std::shared_ptr<config::Config> config() override { return settings; }
  bool edit_config(config::Store::Change change) override { return store.change(std::move(change)); }
  void open_phone_bluetooth(const std::string&) override {}
  std::optional<phone_link::LinkPairingOffer> start_link_pairing(tarnquill::daemon::LinkPairingListener) override {
    return std::nullopt;
  }
  void cancel_link_pairing() override {}
  void set_full_mode(const std::string& serial, bool on) override {
    calls.push_back("full " + serial + (on ? " on" : " off"));
  }
  void restart_on_phone(const std::string& serial) override { calls.push_back("restart " + serial); }
  std::optional<std::uint16_t> link_port() override { return std::nullopt; }
  std::vector<phone_link::LinkPhoneCheck> link_phone_checks() override { return {}; }
  bool find_phone(const std::string& serial, bool ring) override {
    calls.push_back("find " + serial + (ring ? " ring" : " stop"));
    return true;
  }
  void toggle_webcam(const std::string&) override {}
  tarnquill::daemon::UpdateStatus update_status() override { return {}; }
  void check_updates_now(tarnquill::daemon::UpdateCallback) override {}
  void install_update(tarnquill::daemon::UpdateCallback) override {}
};

// Direct children only, in sibling order; the pointers are not owned and go stale once the parent
// drops the widget.
std::vector<Gtk::Widget*> children(Gtk::Widget& w) {
  std::vector<Gtk::Widget*> out;
  for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) out.push_back(c);
  return out;
}

// Every label and button text under `w`, depth first.
void texts(Gtk::Widget& w, std::vector<std::string>& out) {
  // A button with a text label keeps it in a child label, so looking at labels alone finds button
  // texts too.
  if (auto* l = dynamic_cast<Gtk::Label*>(&w)) out.push_back(l->get_text());
  for (auto* c : children(w)) texts(*c, out);
}

// Depth first and including `w` itself. The cast also matches subclasses, so asking for
// Gtk::Button would return toggle buttons as well.
template <class T>
std::vector<T*> all_of(Gtk::Widget& w) {
  std::vector<T*> out;
  if (auto* t = dynamic_cast<T*>(&w)) out.push_back(t);
  for (auto* c : children(w)) {
    auto more = all_of<T>(*c);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// The defaults describe a phone that is offline, has no status text and is neither in full mode
// nor linked; a case names only what differs.
PhoneRow phone(std::string serial, std::string name, std::optional<std::string> status = std::nullopt,
               bool reachable = false, bool full = false, bool link = false) {
  PhoneRow row;
  row.serial = std::move(serial);
  row.name = std::move(name);
  row.status = std::move(status);
  row.reachable = reachable;
  row.full = full;
  row.link = link;
  return row;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The X server and the application are shared by the whole suite, because GTK is initialised once
// per process and keeps its display. Tests run no application loop; they turn the default main
// context by hand through spin_until and spin_for.
class SettingsWindow : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The server comes first: registering the application starts GTK, which needs a display to
    // open.
    x = new test_support::XServer(1280, 720);
    // NON_UNIQUE skips the single-instance check, so two test runs at the same time don't hand
    // over to one another.
    app = new Glib::RefPtr<Gtk::Application>(
        Gtk::Application::create("space.orvel.TarnQuill.SettingsTest", Gio::Application::Flags::NON_UNIQUE));
    (*app)->register_application();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, so the application goes while its display still exists.
    delete app;
    delete x;
  }
  // The expected texts are Russian, so the language is fixed before each test instead of coming
  // from the machine's locale.
  void SetUp() override { config::i18n::set_language("ru", std::nullopt); }

  // Runs the main loop until `done` holds, at most a few seconds.
  static bool spin_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is checked before the clock, so one that already holds returns true without a
    // single loop iteration.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // FALSE makes the iteration non-blocking; a blocking one could sleep past the deadline when
      // no source is ready. The short sleep below keeps the loop from taking a whole core.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Keeps timers and events running for the whole span, unlike a plain sleep. It inherits the
  // ten-second limit of spin_until, so a longer span would be cut short.
  static void spin_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    spin_until([&] { return std::chrono::steady_clock::now() > end; });
  }

  static inline test_support::XServer* x = nullptr;
  static inline Glib::RefPtr<Gtk::Application>* app = nullptr;
};

TEST_F(SettingsWindow, TheStylesheetParsesWithoutAnError) {
  auto provider = Gtk::CssProvider::create();
  std::vector<std::string> errors;
  // Connected before loading, since the errors are signalled during the parse. The CSS parser
  // skips what it can't read and goes on, so without this handler a broken rule would not fail the
  // test.
  provider->signal_parsing_error().connect(
      [&](const Glib::RefPtr<const Gtk::CssSection>& section, const Glib::Error& error) {
        errors.push_back(section->to_string() + ": " + error.what());
      });
  provider->load_from_data(std::string(tarnquill::style::STYLESHEET));
  EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST_F(SettingsWindow, InstallingTheStylesheetAsksForTheDarkVariant) {
  auto settings = Gtk::Settings::get_default();
  ASSERT_TRUE(settings);
  // Start from false, so that the check passes only if install_css changes the property.
  settings->property_gtk_application_prefer_dark_theme() = false;
  tarnquill::style::install_css();
  EXPECT_TRUE(settings->property_gtk_application_prefer_dark_theme().get_value());
}

TEST_F(SettingsWindow, FontsAreWrittenOnceRewrittenWhenDamagedAndRegistered) {
  const test_support::TempDir tmp("tq-fonts");
  const fs::path dir = tmp / "tarnquill" / "fonts";
  const auto fonts = tarnquill::style::fonts();
  // An assertion rather than an expectation, because the test later indexes fonts[3].
  ASSERT_EQ(fonts.size(), 6U);

  tarnquill::style::install_fonts(dir);
  for (const auto& font : fonts) {
    EXPECT_GT(font.data.size(), 10'000U) << font.file;
    EXPECT_EQ(fs::file_size(dir / font.file), font.data.size()) << font.file;
  }
  const auto manrope = dir / "Manrope-Medium.ttf";
  const auto inter = dir / "Inter-Regular.otf";
  // The undamaged file's time before the second install; if it stays the same, intact files are
  // left alone.
  const auto written = fs::last_write_time(inter);
  // Ten bytes differ from the size of the embedded font, which is the damage the second install
  // has to repair.
  fs::resize_file(manrope, 10);
  // Gives a needless rewrite of the other font a later timestamp, so the comparison below can
  // notice it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tarnquill::style::install_fonts(dir);
  // Relies on the order of fonts(): index 3 has to be the entry for Manrope-Medium.ttf.
  EXPECT_EQ(fs::file_size(manrope), fonts[3].data.size());
  EXPECT_EQ(fs::last_write_time(inter), written);

  // fontconfig lists the files as the application's own fonts.
  FcFontSet* set = FcConfigGetFonts(nullptr, FcSetApplication);
  // The null configuration above means the current one. The set belongs to fontconfig, so it is
  // not freed here, and the paths are copied into strings.
  ASSERT_NE(set, nullptr);
  std::vector<std::string> files;
  for (int i = 0; i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch) files.emplace_back(reinterpret_cast<char*>(file));
  }
  for (const auto& font : fonts) EXPECT_TRUE(contains(files, (dir / font.file).string())) << font.file;
}

TEST_F(SettingsWindow, ASegmentedRowReportsOnlyTheButtonThatBecameActive) {
  struct Case {
    // 20 is the value of the second button, hence index 1; 7 matches none of 10, 20 and 30, so no
    // button starts active.
    std::uint32_t current;
    int active;  // -1: none
  };
  for (const auto& c : {Case{20, 1}, Case{7, -1}}) {
    std::vector<std::uint32_t> chosen;
    auto* row = tarnquill::settings::segmented({{"a", 10}, {"b", 20}, {"c", 30}}, c.current,
                                               [&](std::uint32_t v) { chosen.push_back(v); });
    auto buttons = all_of<Gtk::ToggleButton>(*row);
    ASSERT_EQ(buttons.size(), 3U);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(buttons[i]->get_active(), i == c.active) << c.current;
    EXPECT_TRUE(chosen.empty()) << "building chose something";
    // Each step also switches the previously active button off, which toggles it too. Starting
    // from 20, the callback must see 30 and then 10, with no report for the buttons that were
    // released.
    buttons[2]->set_active(true);
    buttons[0]->set_active(true);
    EXPECT_EQ(chosen, (std::vector<std::uint32_t>{30, 10})) << c.current;
    EXPECT_FALSE(buttons[2]->get_active());
    // The row was never given a parent to own it. Sinking turns its floating reference into an
    // owned one, and the unref then drops it.
    g_object_ref_sink(row->gobj());
    g_object_unref(row->gobj());
  }
}

TEST(NotificationRows, MutedAppsAreListedAndTheOrderIgnoresCase) {
  // b.alarm comes twice and keeps the later name, "Alarm clock". us.zoom is both listed and muted
  // but gives one row, and org.muted, absent from the list, is named by its id. "Chat" and "chat"
  // tie without case, and a.dup then comes before c.dup although the input has them the other way
  // round.
  const std::vector<NotifyingApp> apps = {
      {"us.zoom", "Zoom"}, {"b.alarm", "alarm"}, {"c.dup", "Chat"}, {"a.dup", "chat"}, {"b.alarm", "Alarm clock"}};
  const auto rows = tarnquill::settings::notification_rows(apps, {"org.muted", "us.zoom"});
  const std::vector<NotifyingApp> expected = {
      {"b.alarm", "Alarm clock"}, {"a.dup", "chat"}, {"c.dup", "Chat"}, {"org.muted", "org.muted"}, {"us.zoom", "Zoom"}};
  EXPECT_EQ(rows, expected);
  // The comparison is a strict "less than", as sorting requires: a prefix comes before the longer
  // word, and names that differ only in case give false. Cyrillic letters show that the folding
  // isn't limited to ASCII.
  EXPECT_TRUE(tarnquill::settings::compare_names("Ящик", "ящики"));
  EXPECT_FALSE(tarnquill::settings::compare_names("ЯЩИК", "ящик"));
}

TEST(PhoneCards, TheModeWordFollowsTheFlags) {
  // Set here because this test doesn't use the fixture; it needs no display.
  config::i18n::set_language("ru", std::nullopt);
  struct Case {
    PhoneRow row;
    std::string word;
  };
  // In order: full mode on a reachable phone wins over the status "s"; otherwise the status is
  // shown as it stands; a reachable linked phone without one is in basic mode; with nothing set
  // the phone is offline.
  const Case cases[] = {
      {phone("a", "A", "s", true, true), "полный режим"},
      {phone("a", "A", "полный режим: подключение…"), "полный режим: подключение…"},
      {phone("a", "A", std::nullopt, true, false, true), "базовый режим"},
      {phone("a", "A"), "не в сети"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarnquill::settings::mode_text(c.row), c.word);
}

TEST_F(SettingsWindow, ThePhonesPageRebuildsOnlyWhenTheRowsDiffer) {
  auto host = std::make_shared<FakeHost>();
  // Only this phone gets an entry in the settings; the others show what a card assumes for a phone
  // without one.
  host->settings->devices["R5CT1"].full_mode = false;
  host->rows = {
      phone("R5CT1", "Galaxy"),
      phone("emulator-5554", "Pixel 7", "полный режим: ждёт отладку по Wi-Fi"),
      phone("link:p1", "Phone 1", std::nullopt, true, false, true),
      phone("R9", "Work", std::nullopt, true, true),
  };
  auto* window = Gtk::make_managed<Gtk::Window>();
  window->set_application(*app);
  // A 20 ms refresh, so that each 100 ms wait below covers several ticks.
  auto* page = tarnquill::settings::phones_page(*window, host, std::chrono::milliseconds(20));
  window->set_child(*page);
  // The list of cards is the page's third child; at() throws if the layout gets shorter.
  auto* list = children(*page).at(2);
  auto cards = children(*list);
  ASSERT_EQ(cards.size(), 4U);

  std::vector<std::string> shown;
  texts(*list, shown);
  for (const char* t : {"не в сети", "полный режим: ждёт отладку по Wi-Fi", "базовый режим", "полный режим", "link:p1"})
    EXPECT_TRUE(contains(shown, t)) << t;

  // Offline with full mode off: a switch that is off and no actions row.
  EXPECT_EQ(children(*cards[0]).size(), 2U);
  ASSERT_EQ(all_of<Gtk::Switch>(*cards[0]).size(), 1U);
  EXPECT_FALSE(all_of<Gtk::Switch>(*cards[0])[0]->get_active());
  // Not in the settings: full mode counts as on.
  EXPECT_TRUE(all_of<Gtk::Switch>(*cards[1])[0]->get_active());
  // Link only: no switch; full mode, find and stop offered.
  EXPECT_TRUE(all_of<Gtk::Switch>(*cards[2]).empty());
  std::vector<std::string> link_texts;
  texts(*cards[2], link_texts);
  for (const char* t : {"Включить полный режим", "Найти телефон", "Стоп"}) EXPECT_TRUE(contains(link_texts, t)) << t;
  EXPECT_FALSE(contains(link_texts, "Перезапустить на телефоне"));
  std::vector<std::string> full_texts;
  texts(*cards[3], full_texts);
  EXPECT_TRUE(contains(full_texts, "Перезапустить на телефоне"));
  EXPECT_FALSE(contains(full_texts, "Включить полный режим"));
  // Setting a switch to its initial state must not be taken for the user flipping it.
  EXPECT_TRUE(host->calls.empty()) << "building called the host";

  // Ticks with the same rows leave the very same cards.
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(children(*list), cards);

  // The switch and the buttons reach the host.
  all_of<Gtk::Switch>(*cards[0])[0]->set_active(true);
  // The main loop doesn't run between these clicks, so the cards and the collected buttons stay
  // alive even after "Удалить": the rebuild waits for the next tick.
  for (auto* b : all_of<Gtk::Button>(*cards[2])) {
    const auto text = b->get_label();
    if (text == "Удалить" || text == "Найти телефон" || text == "Стоп") g_signal_emit_by_name(b->gobj(), "clicked");
  }
  EXPECT_EQ(host->calls, (std::vector<std::string>{"full R5CT1 on", "forget link:p1", "find link:p1 ring",
                                                   "find link:p1 stop"}));

  // "Удалить" emptied the cache: the next tick rebuilds even though the rows are the same.
  spin_for(std::chrono::milliseconds(100));
  // FakeHost only records the removal, so there are still the same four rows and the new cards
  // can't come from changed data.
  const auto settled = children(*list);
  EXPECT_NE(settled, cards);
  // A field the cards don't show still rebuilds them.
  host->rows[3].audio = true;
  ASSERT_TRUE(spin_until([&] { return children(*list) != settled; }));

  // Without phones the list holds one child, the hint, rather than nothing.
  host->rows.clear();
  ASSERT_TRUE(spin_until([&] { return children(*list).size() == 1U; }));
  std::vector<std::string> empty;
  texts(*list, empty);
  EXPECT_EQ(empty, std::vector<std::string>{"Нет телефонов — добавьте первый."});

  // Closing the window stops the refresh and lets go of the host.
  gtk_window_destroy(window->gobj());
  spin_for(std::chrono::milliseconds(60));
  // Taken after the 60 ms wait, so anything still pending at the close has had time to run; the
  // next 100 ms would hold about five ticks.
  const int taken = host->snapshots;
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host->snapshots, taken);
  // Only the test's own pointer is left, so the timer and the widgets' handlers have released
  // theirs.
  EXPECT_EQ(host.use_count(), 1);
}

}  // namespace
