// The webcam, diagnostics and updates pages in a real window under Xvfb, against a scripted
// SettingsHost, with stand-ins of pkexec, firewall-cmd, systemctl and adb on PATH and a fake
// sysfs tree for the loopback camera. Every state is kept as a screenshot in "artefacts".
#include "base/version.hpp"
#include "config/config.hpp"
#include "config/i18n.hpp"
#include "settings/elevated.hpp"
#include "widgets.hpp"
#include "settings/window.hpp"
#include "test_support/processes.hpp"
#include "test_support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm/application.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/spinner.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/window.h>
#include <glibmm/main.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace tarnquill;
using testing::HasSubstr;
using testing::Not;

// Plays the daemon for the pages. A test fills the public fields, the pages read them through the
// overrides, and the calls that matter are recorded. Overrides no page test needs do nothing.
class TestHost : public daemon::SettingsHost {
public:
  std::vector<daemon::PhoneRow> rows;
  // Must stay declared before settings, which is initialised from it. Both give access to the same
  // configuration: a change made through the store is visible through settings, which the last
  // updates test checks.
  config::Store store{config::Config{}};
  std::shared_ptr<config::Config> settings = store.config();
  // Empty means the link port did not open. The diagnostics page then reports the configured port
  // from settings instead of probing the firewall for this one.
  std::optional<std::uint16_t> port = 27190;
  std::vector<phone_link::LinkPhoneCheck> checks;
  daemon::UpdateStatus update;
  std::vector<std::string> toggled;
  // Callbacks of started checks and installs, kept until the test calls them. The page therefore
  // stays in its busy state for as long as the test wants to look at it.
  std::vector<daemon::UpdateCallback> pending;
  int installs = 0;
  int manual_checks = 0;

  std::vector<daemon::PhoneRow> phones() override { return rows; }
  void forget_phone(const std::string&) override {}
  void pair_adb_qr(discovery::pairing::QrCredentials, daemon::PairingCallback) override {}
  void pair_adb_code(std::string, std::optional<std::string>, daemon::PairingCallback) override {}
  std::vector<daemon::NotifyingApp> notification_apps() override { return {}; }
  std::shared_ptr<config::Config> config() override { return settings; }
  // Written at once, so a test reads the file right after the click.
  bool edit_config(config::Store::Change change) override {
    // A change the store refuses returns false and writes nothing.
    if (!store.change(std::move(change))) return false;
    auto saved = store.save();
    // A failed save fails the test but still returns true, because the change itself was accepted
    // in memory.
    EXPECT_TRUE(saved) << base::Error::from(saved.error()).message();
    return true;
  }
  void open_phone_bluetooth(const std::string&) override {}
  std::optional<phone_link::LinkPairingOffer> start_link_pairing(daemon::LinkPairingListener) override { return {}; }
  void cancel_link_pairing() override {}
  void set_full_mode(const std::string&, bool) override {}
  void restart_on_phone(const std::string&) override {}
  std::optional<std::uint16_t> link_port() override { return port; }
  std::vector<phone_link::LinkPhoneCheck> link_phone_checks() override { return checks; }
  bool find_phone(const std::string&, bool) override { return false; }
  // Flips the row with this serial and records the call. Restarting a running webcam therefore
  // shows as the same serial twice, with the row ending as it began: true, false, true.
  void toggle_webcam(const std::string& serial) override {
    toggled.push_back(serial);
    for (auto& r : rows)
      if (r.serial == serial) r.webcam = !r.webcam;
  }
  daemon::UpdateStatus update_status() override { return update; }
  // The updater marks itself busy before it returns, as the real one does.
  void check_updates_now(daemon::UpdateCallback done) override {
    ++manual_checks;
    update.busy = true;
    pending.push_back(std::move(done));
  }
  void install_update(daemon::UpdateCallback done) override {
    ++installs;
    update.busy = true;
    pending.push_back(std::move(done));
  }
};

// Fields not listed here, such as the status, keep their defaults. A test that needs them sets
// them on the row afterwards.
daemon::PhoneRow phone(std::string serial, std::string name, bool full, bool webcam, bool reachable = true) {
  daemon::PhoneRow r;
  r.serial = std::move(serial);
  r.name = std::move(name);
  r.full = full;
  r.webcam = webcam;
  r.reachable = reachable;
  return r;
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A file that can't be opened gives an empty string, so a missing record shows up as a failed
// comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every text the widget tree shows, one per line.
void collect(Gtk::Widget& w, std::string& out) {
  // Button captions are included, since GTK keeps them in a child label. The newline after each
  // label stops a search from matching across two neighbouring widgets.
  if (auto* l = dynamic_cast<Gtk::Label*>(&w)) out += l->get_text() + "\n";
  for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) collect(*c, out);
}

// Appends matches in tree order, parents before children. Derived types match too: asking for
// Gtk::Button also returns toggle buttons, which is how click() reaches "4:3" and "16:9".
template <class W>
void find_all(Gtk::Widget& w, std::vector<W*>& found) {
  if (auto* t = dynamic_cast<W*>(&w)) found.push_back(t);
  for (auto* c = w.get_first_child(); c; c = c->get_next_sibling()) find_all(*c, found);
}

// Stand-ins for the system's tools. pkexec runs the script as root in a private mount namespace
// with tmpfs over the module directories, and copies back what was written there.
constexpr const char* kFakePkexec = R"(
printf '%s\n' "$3" > "$FAKE_RECORD/pkexec.script"
exec unshare -m /bin/sh -c '
  mount -t tmpfs tmpfs /etc/modules-load.d && mount -t tmpfs tmpfs /etc/modprobe.d || exit 90
  if [ -n "$FAKE_MODPROBE" ]; then mount --bind "$FAKE_MODPROBE" /usr/sbin/modprobe || exit 91; fi
  "$@"; rc=$?
  cp -a /etc/modules-load.d /etc/modprobe.d "$FAKE_RECORD/"
  exit $rc' fake-pkexec "$@"
)";

// firewalld that holds the port closed until it is added; "sleep" makes it hang.
constexpr const char* kFakeFirewallCmd = R"(
printf '%s\n' "$*" >> "$FAKE_RECORD/firewall-cmd"
[ -e "$FAKE_RECORD/hang" ] && exec sleep 600
case "$1" in
  --state) echo running;;
  --query-port) if [ -e "$FAKE_RECORD/added" ]; then echo yes; else echo no; exit 1; fi;;
  --query-service) echo no; exit 1;;
  --add-port=*) touch "$FAKE_RECORD/added";;
esac
)";

class Pages : public testing::Test {
protected:
  // One X server, session bus and application for the suite: the process keeps its first bus.
  static void SetUpTestSuite() {
    // The display and the bus must exist before the application is registered, because
    // registration connects to both. TearDownTestSuite takes them down in the opposite order.
    x = new test_support::XServer(1024, 768);
    bus = new test_support::SessionBus();
    app = Gtk::Application::create("space.orvel.TarnQuill.PagesTest", Gio::Application::Flags::NON_UNIQUE);
    // Registering runs the application's startup, which initialises GTK. No main loop is started
    // here; pump() turns the default context by hand instead.
    app->register_application();
    // The daemon runs its application, which makes it the default one the camera test opens on.
    g_application_set_default(G_APPLICATION(app->gobj()));
  }
  static void TearDownTestSuite() {
    app.reset();
    delete bus;
    delete x;
    x = nullptr;
  }
  static inline test_support::XServer* x = nullptr;
  static inline test_support::SessionBus* bus = nullptr;
  static inline Glib::RefPtr<Gtk::Application> app;

  void SetUp() override {
    for (const char* sub : {"path", "record", "tools", "config", "sys/class/video4linux", "sys/devices/virtual"})
      fs::create_directories(dir_ / sub);
    write_script(dir_ / "path" / "pkexec", kFakePkexec);
    // Success makes the page report adb as found; the ufw test replaces this with a script that
    // fails.
    write_script(dir_ / "path" / "adb", "exit 0\n");
    // A non-zero answer to every query means no service is active, so ufw counts as off unless a
    // test says otherwise.
    write_script(dir_ / "path" / "systemctl", "exit 3\n");
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    saved_path_ = std::getenv("PATH");
    setenv("PATH", ((dir_ / "path").string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    setenv("FAKE_RECORD", (dir_ / "record").c_str(), 1);
    unsetenv("FAKE_MODPROBE");
    // This is process-wide state returned by reference, so the edits affect every later lookup
    // until TearDown assigns the defaults again.
    auto& paths = settings::system_paths();
    paths.video4linux = dir_ / "sys/class/video4linux";
    paths.tool_dirs = {dir_ / "tools"};
    // GTK has read its own settings by now; ours go to the test's directory.
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    host_ = std::make_shared<TestHost>();
    language("ru");
  }

  void TearDown() override {
    // The window goes first, while the test's PATH and system paths are still in force. The
    // condition below never holds, so the pump simply gives queued work up to five turns.
    window_.reset();
    pump([] { return false; }, 5);
    setenv("PATH", saved_path_.c_str(), 1);
    settings::system_paths() = {};
    config::i18n::set_language("ru", std::nullopt);
  }

  // Must be called before a page is built, because texts are translated while the widgets are
  // created. lang_ also selects the expected wording in the tests and the suffix of the screenshot
  // names.
  void language(const std::string& code) {
    config::i18n::set_language(code, std::nullopt);
    lang_ = code;
  }

  // The page as the window frames it: title, subtitle, then the content box its builder fills.
  void show(void (*build)(Gtk::Box&, settings::Host), const char* title, const char* subtitle) {
    // Destroying the old window also destroys the box content_ pointed to, so widget pointers
    // taken from an earlier page are invalid after this call.
    window_.reset();
    window_ = std::make_unique<Gtk::Window>();
    app->add_window(*window_);
    window_->set_default_size(960, 720);
    window_->set_title("TarnQuill pages test");
    // Translation looks a text up by its Russian wording, so the titles passed in must match the
    // catalogue keys exactly, even when the page is shown in English.
    auto* page = settings::page_box(std::string(config::i18n::tr(title)), std::string(config::i18n::tr(subtitle)));
    // Managed, so the page that receives it owns it; content_ is only a borrowed pointer.
    content_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    page->append(*content_);
    build(*content_, host_);
    window_->set_child(*settings::scrolled(*page));
    window_->present();
    ASSERT_TRUE(pump([this] { return window_->get_mapped(); }));
  }
  void webcam() {
    show(settings::build_webcam_page, "Веб-камера", "Камера телефона — как веб-камера компьютера для звонков, браузера и OBS; микрофон телефона — как микрофон. Нужен полный режим и Android 12+; на телефоне при этом горит значок камеры.");
  }
  void diagnostics() {
    show(settings::build_diagnostics_page, "Диагностика", "Что TarnQuill настраивает сам — с проверкой и кнопкой «Исправить». Начните отсюда, если телефон не подключается.");
  }
  void updates() {
    show(settings::build_updates_page, "Обновления", "Новые версии с сайта TarnQuill. Ставятся пакетным менеджером — понадобится пароль.");
  }

  // Runs the main loop until `done`, at most `rounds` turns of about 10 ms.
  template <class F>
  bool pump(F done, int rounds = 1500) {
    // The condition is tested before each turn, so one that already holds runs nothing. Only idle
    // turns sleep: 1500 idle rounds take about 15 seconds, while rounds that dispatch events are
    // used up faster.
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checks once more, since the last turn may have made the condition true.
    return done();
  }

  // Reads below content_ only, so the page's own title and subtitle can neither satisfy nor spoil
  // a check.
  std::string texts() {
    std::string out;
    collect(*content_, out);
    return out;
  }
  // Matches substrings, so a negative check on a prefix such as "Update to" rules out every
  // version number after it.
  bool shows(const std::string& text) { return texts().find(text) != std::string::npos; }
  bool wait_for(const std::string& text) {
    return pump([&] { return shows(text); });
  }

  // Needs the exact caption and returns the first match in tree order. A miss records a failure
  // with all the texts on the page and returns null, which click() tolerates.
  Gtk::Button* button(const std::string& text) {
    std::vector<Gtk::Button*> all;
    find_all(*content_, all);
    for (auto* b : all)
      if (b->get_label().raw() == text) return b;
    ADD_FAILURE() << "no button " << text << " in\n" << texts();
    return nullptr;
  }
  // In GTK 4 a check button does not derive from Gtk::Button, so button() can't find it.
  Gtk::CheckButton* check(const std::string& text) {
    std::vector<Gtk::CheckButton*> all;
    find_all(*content_, all);
    for (auto* b : all)
      if (b->get_label().raw() == text) return b;
    ADD_FAILURE() << "no check button " << text;
    return nullptr;
  }
  void click(const std::string& text) {
    // Emitting the signal runs the handlers before this returns, so a test can check the busy
    // state on the next line. It works on insensitive buttons too, which is why the tests assert
    // sensitivity separately.
    if (auto* b = button(text)) g_signal_emit_by_name(b->gobj(), "clicked");
  }

  void screenshot(const std::string& name) {
    // A few more turns so the last change is drawn.
    for (int i = 0; i < 30; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Relative to the working directory of the test run. With the language appended, a name such
    // as "webcam-device-found" becomes "webcam-device-found-ru.png", so the two passes don't
    // overwrite each other.
    const fs::path dir = fs::current_path() / "artefacts";
    fs::create_directories(dir);
    EXPECT_EQ(test_support::run({"import", "-window", "root", (dir / (name + "-" + lang_ + ".png")).string()}).status,
              0);
  }

  // Loads the file again, so a check covers what reached the disk and not just the host's memory.
  // A failed load is reported and replaced by defaults so the test can go on.
  config::Config saved() {
    auto loaded = config::Config::load();
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : config::Config{};
  }

  // A loopback device in the fake sysfs tree, as v4l2loopback makes it.
  void add_device(const std::string& node, const std::string& name) {
    // The class entry is a relative link, as in real sysfs: from sys/class/video4linux,
    // "../../devices/virtual/video4linux/video11" leads back to the directory created here. Each
    // node can be added once per test, as creating an existing link throws.
    const fs::path device = dir_ / "sys/devices/virtual/video4linux" / node;
    fs::create_directories(device);
    std::ofstream(device / "name") << name << "\n";
    fs::create_directory_symlink(fs::path("../../devices/virtual/video4linux") / node,
                                 dir_ / "sys/class/video4linux" / node);
  }

  fs::path record(const std::string& name) const { return dir_ / "record" / name; }

  // Declared first because dir_ is initialised from it, and so destroyed last, after the window
  // and host that may use the tree.
  test_support::TempDir tmp_{"tq-pages"};
  fs::path dir_ = tmp_.path();
  std::string saved_path_;
  std::string lang_;
  std::shared_ptr<TestHost> host_;
  std::unique_ptr<Gtk::Window> window_;
  // Owned by the widget tree of window_; valid only until the next show() or TearDown.
  Gtk::Box* content_ = nullptr;
};

// ---- webcam ----

TEST_F(Pages, WebcamNotSetUpAndTheModuleMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "the stand-in pkexec needs root for its mount namespace";
  settings::system_paths().tool_dirs = settings::SystemPaths{}.tool_dirs;  // Debian's modprobe
  for (const char* code : {"ru", "en"}) {
    language(code);
    webcam();
    const bool ru = lang_ == "ru";
    EXPECT_TRUE(shows(ru ? "Виртуальная камера не настроена" : "The virtual camera isn't set up")) << texts();
    EXPECT_TRUE(shows(ru ? "Нет телефонов в полном режиме." : "No phones in full mode."));
    screenshot("webcam-not-set-up");
    click(ru ? "Настроить" : "Set up");
    // The click returns at once: the elevated shell runs on a worker thread.
    EXPECT_TRUE(shows(ru ? "Настройка…" : "Setting up…"));
    // Disabled while the worker runs, so a second press can't start another elevated shell.
    EXPECT_FALSE(button(ru ? "Настроить" : "Set up")->get_sensitive());
    // The worker's result reaches the page through the main loop, so this has to pump, unlike the
    // checks right after the click.
    ASSERT_TRUE(wait_for(ru ? "Не получилось: нет модуля v4l2loopback" : "Didn't work: no v4l2loopback module"))
        << texts();
    EXPECT_TRUE(button(ru ? "Настроить" : "Set up")->get_sensitive());
    screenshot("webcam-setup-error");
    // The module failed to load, so nothing was left to fail at every boot.
    EXPECT_TRUE(fs::is_empty(record("modules-load.d")));
    EXPECT_TRUE(fs::is_empty(record("modprobe.d")));
  }
}

// Follows a successful setup from the click to the detected camera, with the module load replaced
// by a script that adds a device to the fake tree.
TEST_F(Pages, WebcamSetUpFindsTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "the stand-in pkexec needs root for its mount namespace";
  settings::system_paths().tool_dirs = settings::SystemPaths{}.tool_dirs;
  // A modprobe that makes the device appear, as the real module does.
  const fs::path sys = dir_ / "sys";
  write_script(dir_ / "modprobe", "d=" + sys.string() + "/devices/virtual/video4linux/video0\nmkdir -p $d\n"
                                  "echo 'TarnQuill Camera' > $d/name\nln -s ../../devices/virtual/video4linux/video0 " +
                                      sys.string() + "/class/video4linux/video0\n");
  setenv("FAKE_MODPROBE", (dir_ / "modprobe").c_str(), 1);
  webcam();
  click("Настроить");
  ASSERT_TRUE(wait_for("Виртуальная камера: /dev/video0")) << texts();
  // Once the device exists the setup button must be gone.
  EXPECT_FALSE(shows("Настроить"));
  EXPECT_EQ(read_file(record("modules-load.d/tarnquill-webcam.conf")), "v4l2loopback\n");
  EXPECT_EQ(read_file(record("modprobe.d/tarnquill-webcam.conf")),
            "options v4l2loopback devices=1 exclusive_caps=1 card_label=\"TarnQuill Camera\"\n");
  // The recorded script is the third argument given to pkexec. The path in it is absolute, taken
  // from tool_dirs and not from PATH.
  EXPECT_THAT(read_file(record("pkexec.script")), HasSubstr("'/usr/sbin/modprobe' v4l2loopback"));
}

// Two cameras are present and only the name tells them apart: video2 is listed with another name,
// so the page has to report video11.
TEST_F(Pages, WebcamDeviceFoundWithPhones) {
  add_device("video2", "Integrated Camera");
  add_device("video11", "TarnQuill Camera");
  for (const char* code : {"ru", "en"}) {
    language(code);
    const bool ru = lang_ == "ru";
    // Set again for each language, because the first pass leaves the Moto's webcam switched on.
    host_->rows = {phone("pixel", "Pixel 7", true, true), phone("moto", "Moto G", true, false),
                   phone("old", "Old phone", false, false)};
    host_->toggled.clear();
    webcam();
    EXPECT_TRUE(shows(ru ? "Виртуальная камера: /dev/video11" : "Virtual camera: /dev/video11")) << texts();
    EXPECT_TRUE(shows("Pixel 7"));
    EXPECT_TRUE(shows("Moto G"));
    EXPECT_FALSE(shows("Old phone"));
    auto* test = button(ru ? "Проверить камеру" : "Test camera");
    ASSERT_TRUE(test);
    // The fake tree names a node that does not exist: the preview fails and says why.
    click(ru ? "Проверить камеру" : "Test camera");
    // The reason appears as a tooltip on the same button, without any pumping.
    EXPECT_EQ(test->get_tooltip_text(), "video pipeline: Element failed to change its state");
    screenshot("webcam-device-found");

    // One change: saved at once, and the running webcam restarted with it.
    click("4:3");
    EXPECT_FALSE(saved().webcam.wide);
    // Off, then on again for the phone whose webcam was running. The Moto was off and must not be
    // touched.
    EXPECT_EQ(host_->toggled, (std::vector<std::string>{"pixel", "pixel"}));
    check(ru ? "Отразить по горизонтали (как в зеркале)" : "Mirror left↔right (like a mirror)")->set_active(true);
    EXPECT_TRUE(saved().webcam.mirror);
    // Returning to 16:9 also makes the click on 4:3 a real change again in the second language.
    click("16:9");
    EXPECT_TRUE(saved().webcam.wide);

    // Only the Moto offers this caption, since the Pixel is running and the phone without full
    // mode is not listed.
    click(ru ? "Включить" : "Turn on");
    EXPECT_EQ(host_->toggled.back(), "moto");
    std::vector<Gtk::Button*> all;
    find_all(*content_, all);
    // After the click both listed phones are running, so each shows the button to turn it off.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [&](auto* b) { return b->get_label().raw() == (ru ? "Выключить" : "Turn off"); }),
              2);
  }
}

TEST_F(Pages, WebcamUnknownStoredHeightShowsNoChoice) {
  // Written straight into the shared settings, bypassing edit_config(), so the test itself creates
  // no file.
  host_->settings->webcam.height = 600;
  webcam();
  std::vector<Gtk::ToggleButton*> toggles;
  find_all(*content_, toggles);
  // A "p" in the caption marks the height choices; "4:3" and "16:9" have none and are skipped.
  for (auto* t : toggles) {
    if (t->get_label().find('p') != Glib::ustring::npos) {
      EXPECT_FALSE(t->get_active()) << t->get_label();
    }
  }
  // Building the page saved nothing.
  EXPECT_FALSE(fs::exists(dir_ / "config/tarnquill/config.toml"));
}

// ---- diagnostics ----

TEST_F(Pages, DiagnosticsFirewalldClosedThenOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "the stand-in pkexec needs root for its mount namespace";
  // Provides a notification service on the test's session bus. The ufw test starts none and
  // expects the page to say so.
  test_support::Process notifier({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"});
  write_script(dir_ / "path" / "firewall-cmd", kFakeFirewallCmd);
  // Needed in both places: the unprivileged probe finds the tool through PATH, the elevated
  // command through tool_dirs.
  write_script(dir_ / "tools" / "firewall-cmd", kFakeFirewallCmd);
  // The second entry is false and carries no status, which the page words as offline with the last
  // check.
  host_->checks = {{"Pixel 7", true, phone_link::PhoneStatus{true, true, true, false}},
                   {"Moto G", false, std::nullopt}};
  host_->rows = {phone("pixel", "Pixel 7", true, false), phone("moto", "Moto G", false, false, false)};
  for (const char* code : {"ru", "en"}) {
    language(code);
    const bool ru = lang_ == "ru";
    // Closes the port again for the second language. The call log is kept, so it grows over both
    // passes.
    fs::remove(record("added"));
    diagnostics();
    ASSERT_TRUE(wait_for(ru ? "Брандмауэр" : "Firewall")) << texts();
    EXPECT_TRUE(shows(ru ? "firewalld: порт 27190 закрыт — телефоны не смогут подключиться."
                         : "firewalld: port 27190 is closed — phones won't be able to connect."))
        << texts();
    EXPECT_TRUE(shows(ru ? "adb найден." : "adb found."));
    EXPECT_TRUE(shows(ru ? "нет разрешения на SMS" : "no SMS permission"));
    EXPECT_TRUE(shows(ru ? "Приложение на «Moto G» (не в сети, последняя проверка)" : "App on «Moto G» (offline, last check)"));
    EXPECT_FALSE(shows(ru ? "Проверяем…" : "Checking…"));
    // The notification server may still be starting on the first build.
    if (!shows(ru ? "Показывает" : "Shown by")) {
      click(ru ? "Проверить снова" : "Check again");
      ASSERT_TRUE(pump([&] { return shows(ru ? "Показывает" : "Shown by"); })) << texts();
    }
    screenshot("diagnostics-firewalld-closed");

    click(ru ? "Открыть порт" : "Open port");
    EXPECT_TRUE(shows(ru ? "Спросит пароль администратора…" : "Will ask for the administrator password…"));
    // The elevated --add-port creates "added", and the page's next --query-port then answers yes.
    ASSERT_TRUE(wait_for(ru ? "firewalld: порт 27190 открыт." : "firewalld: port 27190 is open.")) << texts();
  }
  const std::string calls = read_file(record("firewall-cmd"));
  // The log has one line per call, so this proves the runtime rule is followed directly by the
  // permanent one. Together they open the port now and after a restart. A reload isn't needed and
  // would discard other runtime-only rules.
  EXPECT_THAT(calls, HasSubstr("--add-port=27190/tcp\n--permanent --add-port=27190/tcp\n"));
  EXPECT_THAT(calls, Not(HasSubstr("--reload")));
}

TEST_F(Pages, DiagnosticsUfwUnknownWithoutNotifier) {
  // Succeeds for exactly this query and fails for any other, so only ufw looks active.
  write_script(dir_ / "path" / "systemctl", "[ \"$*\" = \"is-active --quiet ufw\" ]\n");
  // The tool exists but fails, and the page still reports it as not found: being on PATH is not
  // enough.
  write_script(dir_ / "path" / "adb", "exit 1\n");
  for (const char* code : {"ru", "en"}) {
    language(code);
    const bool ru = lang_ == "ru";
    diagnostics();
    ASSERT_TRUE(wait_for(ru ? "Брандмауэр" : "Firewall")) << texts();
    EXPECT_TRUE(shows(ru ? "ufw активен; без прав администратора не проверить, открыт ли порт 27190."
                         : "ufw is active; without administrator rights we can't check whether port 27190 is open."));
    // The fix is offered even though the state of the port is unknown.
    EXPECT_TRUE(button(ru ? "Открыть порт" : "Open port"));
    EXPECT_TRUE(shows(ru ? "adb не найден" : "adb not found"));
    EXPECT_TRUE(shows(ru ? "Нет службы уведомлений" : "No notification service"));
    EXPECT_TRUE(shows(ru ? "Нет телефонов: «Телефоны» → «Добавить телефон»." : "No phones: «Phones» → «Add phone»."));
    screenshot("diagnostics-ufw-unknown");
  }
}

TEST_F(Pages, DiagnosticsPortBusy) {
  // With no open port, the message has to take its number from the settings, here 28000.
  host_->port.reset();
  host_->settings->link.port = 28000;
  host_->rows = {phone("a", "Pixel 7", false, false, false), phone("b", "Moto G", false, false, false)};
  host_->rows[1].status = "полный режим: подключение…";
  for (const char* code : {"ru", "en"}) {
    language(code);
    const bool ru = lang_ == "ru";
    diagnostics();
    ASSERT_TRUE(wait_for(ru ? "Порт 28000 не открылся" : "Port 28000 didn't open")) << texts();
    // There is no listening port to check, so the firewall entry is left out.
    EXPECT_FALSE(shows(ru ? "Брандмауэр" : "Firewall"));
    EXPECT_TRUE(shows(ru ? "Pixel 7 — не в сети: телефон в той же сети Wi-Fi?" : "Pixel 7 — offline: is the phone"));
    screenshot("diagnostics-port-busy");
  }
  // The port editor writes the port at once.
  std::vector<Gtk::SpinButton*> spins;
  find_all(*content_, spins);
  // Exactly one spin button makes index 0 certain to be the port editor.
  ASSERT_EQ(spins.size(), 1U);
  EXPECT_EQ(spins[0]->get_value(), 28000);
  spins[0]->set_value(29000);
  // The loop ended in English, so the captions from here on are English.
  click("Save");
  EXPECT_EQ(saved().link.port, 29000);
  EXPECT_TRUE(button("Saved — restart TarnQuill"));
}

TEST_F(Pages, DiagnosticsHungProbeLeavesTheWindowResponsive) {
  write_script(dir_ / "path" / "firewall-cmd", kFakeFirewallCmd);
  std::ofstream(record("hang")) << "";
  settings::system_paths().probe_limit = std::chrono::seconds(5);
  // Main loop turns seen while the probe hangs: it has started (its call is recorded) and the page
  // still waits for it.
  int ticks = 0;
  // Runs on the same main loop as the page, so the count could not rise if the probe blocked that
  // loop.
  auto ticking = Glib::signal_timeout().connect(
      [&] {
        if (fs::exists(record("firewall-cmd")) && shows("Проверяем…")) ++ticks;
        return true;
      },
      10);
  diagnostics();
  EXPECT_TRUE(shows("Проверяем…")) << texts();
  // The ticks take turns of the pump too: rounds for well past the limit.
  ASSERT_TRUE(pump([&] { return shows("Связь с телефонами без ADB"); }, 6000)) << texts();
  // Stopped before the checks, so the count is final.
  ticking.disconnect();
  // The main loop kept running while the probe hung, and a probe killed past its limit counts
  // as no firewalld.
  EXPECT_GT(ticks, 0);
  // With firewalld ruled out and systemctl answering inactive for ufw, nothing is left that could
  // block the port.
  EXPECT_TRUE(shows("Брандмауэр не активен — открывать нечего.")) << texts();
  EXPECT_FALSE(shows("Проверяем…"));
}

// ---- updates ----

TEST_F(Pages, UpdatesLatestAfterAManualCheck) {
  for (const char* code : {"ru", "en"}) {
    language(code);
    const bool ru = lang_ == "ru";
    // The first pass leaves a status behind. Clearing the callbacks as well makes pending[0]
    // belong to this pass.
    host_->update = {};
    host_->pending.clear();
    updates();
    EXPECT_TRUE(shows((ru ? "Установлена версия " : "Installed version ") + std::string(base::app_version)));
    click(ru ? "Проверить сейчас" : "Check now");
    EXPECT_EQ(host_->pending.size(), 1U);
    // Rebuilt at once in the running state: a second press is impossible.
    EXPECT_FALSE(button(ru ? "Проверить сейчас" : "Check now")->get_sensitive());
    std::vector<Gtk::Spinner*> spinners;
    find_all(*content_, spinners);
    EXPECT_EQ(spinners.size(), 1U);
    // The state must be set before the callback runs, because the page reads update_status() again
    // when it rebuilds. The third value is the busy flag.
    host_->update = {std::nullopt, std::string(config::i18n::tr("Установлена последняя версия.")), false, true};
    host_->pending[0](base::Result<void, std::string>{});
    EXPECT_TRUE(shows(ru ? "Установлена последняя версия." : "You have the latest version.")) << texts();
    EXPECT_TRUE(button(ru ? "Проверить сейчас" : "Check now")->get_sensitive());
    screenshot("updates-latest");
  }
}

TEST_F(Pages, UpdatesAvailableBusyAndFailed) {
  for (const char* code : {"ru", "en"}) {
    language(code);
    const bool ru = lang_ == "ru";
    // The last value marks a copy installed from a package, which is what makes the install button
    // appear.
    host_->update = {std::string("0.2.0"), std::nullopt, false, true};
    host_->pending.clear();
    updates();
    const std::string install = ru ? "Обновить до 0.2.0" : "Update to 0.2.0";
    EXPECT_TRUE(button(install)->get_sensitive());
    screenshot("updates-available");
    click(install);
    EXPECT_EQ(host_->pending.size(), 1U);
    EXPECT_FALSE(button(install)->get_sensitive());
    // An install blocks checking as well, so the two can't overlap.
    EXPECT_FALSE(button(ru ? "Проверить сейчас" : "Check now")->get_sensitive());
    screenshot("updates-busy");
    // Busy is cleared and the error stored before the failure is delivered, so the rebuilt page
    // shows the reason and lets the user try again.
    host_->update.busy = false;
    host_->update.status = "SHA-256 mismatch";
    host_->pending[0](base::unexpected(std::string("SHA-256 mismatch")));
    EXPECT_TRUE(shows("SHA-256 mismatch"));
    EXPECT_TRUE(button(install)->get_sensitive());
    screenshot("updates-failed");
  }
}

TEST_F(Pages, UpdatesForACopyNotFromAPackage) {
  // Set once for both languages, since nothing in the loop starts an update that would change it.
  host_->update = {std::string("0.2.0"), std::nullopt, false, false};
  for (const char* code : {"ru", "en"}) {
    language(code);
    const bool ru = lang_ == "ru";
    updates();
    EXPECT_TRUE(shows(ru ? "Доступна версия 0.2.0. Эта копия TarnQuill не из пакета — скачайте новую с сайта."
                         : "Version 0.2.0 is available. This copy of TarnQuill isn't from a package — download the "
                           "new one from the website."))
        << texts();
    EXPECT_TRUE(button(ru ? "Открыть сайт" : "Open website"));
    EXPECT_FALSE(shows(ru ? "Обновить до" : "Update to"));
    screenshot("updates-not-from-package");
  }
  // Clearing the box acts only if it was checked, so this also relies on daily checks being on by
  // default. The next two lines look at the file and at the shared settings.
  check("Check for updates daily")->set_active(false);
  EXPECT_FALSE(saved().update.check);
  EXPECT_FALSE(host_->settings->update.check);
}

}  // namespace
