// The daemon's core without a display: phone rows, the registry, and the phone tasks against
// Debian's adb server with the phone emulator attached.
#include "daemon/core/pairing_job.hpp"
#include "daemon/core/phone_session.hpp"
#include "daemon/core/phone_sessions.hpp"
#include "daemon/core/rows.hpp"

#include "config/i18n.hpp"
#include "core/companion_pairing.hpp"
#include "phone_link/identity.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/processes.hpp"
#include "test_support/real_adb_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace tarnquill::daemon {
namespace {

using namespace std::chrono_literals;
using adb_client::DeviceState;
using discovery::supervisor::ReconnectStatus;
using discovery::supervisor::StatusMap;
using ::testing::HasSubstr;
using ::testing::Not;

// The transport is a filler: status_line does not read it.
ReconnectStatus online() { return {ReconnectStatus::Online{adb_client::Transport::Tcp}}; }
ReconnectStatus adb_state(DeviceState::Variant v) { return {ReconnectStatus::Adb{DeviceState{std::move(v)}}}; }

// Only a guard against a hanging test.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds guard = 15s) {
  // The predicate is tried before the clock is looked at, so it runs at least once even with a
  // zero guard. The steady clock keeps a change of the system time from cutting the wait short.
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The daemon's own console lines among the log lines on standard output.
std::vector<std::string> console_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The prefix is the model the emulator is started with in Emulator::argv; change both
    // together, or the console checks see no lines.
    if (line.starts_with("Pixel 7: ")) lines.push_back(line);
  }
  return lines;
}

// The two trailing fields are fillers; the tests here look at the model and the serial.
SessionEntry entry(std::string model, std::string serial) { return {std::move(model), std::move(serial), {}, {1, 2, 3, 4}}; }

// ---- rows and status lines ----

TEST(StatusLine, EachReconnectStatusHasItsLine) {
  // The language outlives a test, so each test that compares texts sets its own first, and this
  // one goes back to Russian after its English part.
  config::i18n::set_language("ru", std::nullopt);
  const std::pair<std::optional<ReconnectStatus>, const char*> cases[] = {
      {online(), "полный режим: запуск на телефоне…"},
      {ReconnectStatus{ReconnectStatus::Connecting{}}, "полный режим: подключение…"},
      {ReconnectStatus{ReconnectStatus::Unseen{}}, "полный режим: ждёт отладку по Wi-Fi"},
      {adb_state(DeviceState::Unauthorized{}), "полный режим: разрешите отладку на телефоне"},
      {adb_state(DeviceState::Offline{}), "полный режим: телефон не готов"},
      {adb_state(DeviceState::Authorizing{}), "полный режим: телефон не готов"},
      {std::nullopt, "полный режим: ждёт отладку по Wi-Fi"},
  };
  for (const auto& [status, line] : cases) {
    // Names the failing case by its expected line, which the two "waiting" cases share.
    SCOPED_TRACE(line);
    EXPECT_EQ(status_line(status ? &*status : nullptr), line);
  }
  config::i18n::set_language("en", std::nullopt);
  EXPECT_EQ(status_line(nullptr), "full mode: waiting for Wi-Fi debugging");
  const auto unauthorized = adb_state(DeviceState::Unauthorized{});
  EXPECT_EQ(status_line(&unauthorized), "full mode: allow debugging on the phone");
  config::i18n::set_language("ru", std::nullopt);
}

// Three rows without a session key in play: full mode wins, a row with nothing at all gets the
// long hint, and a row with a status keeps that status although it is unreachable.
TEST(ModeLabel, AnOfflinePhoneWithoutStatusGetsTheHint) {
  config::i18n::set_language("ru", std::nullopt);
  // serial, name, status, reachable, full, link, audio, webcam
  EXPECT_EQ(mode_label({PhoneRow{"a", "Pixel", std::nullopt, true, true, false, false, false},
                        PhoneRow{"b", "Old", std::nullopt, false, false, false, false, false},
                        PhoneRow{"c", "Wait", "полный режим: ждёт отладку по Wi-Fi", false, false, false, false, false}}),
            (std::vector<std::string>{
                "Pixel — полный режим",
                "Old — не в сети: телефон в той же сети Wi-Fi? приложение TarnQuill открыто и «Проверка» на нём "
                "зелёная?",
                "Wait — полный режим: ждёт отладку по Wi-Fi"}));
}

// What one case puts into the config for a phone; without a name the row has to take it from
// elsewhere.
struct Device {
  std::string serial;
  std::optional<std::string> name;
  bool full_mode = true;
};

// One call of collect_rows: the inputs, then the expected rows in their final order. There is no
// webcam field, as the test passes an empty set.
struct RowsCase {
  const char* name;
  std::vector<Device> devices;
  std::vector<std::pair<std::string, SessionEntry>> sessions;
  StatusMap statuses;
  std::vector<LinkPhoneView> links;
  std::set<std::string> audio;
  std::vector<PhoneRow> rows;
};

TEST(CollectRows, ConfiguredThenLinkPhonesSortedByName) {
  config::i18n::set_language("ru", std::nullopt);
  const std::string waiting = "полный режим: ждёт отладку по Wi-Fi";
  // The sorting case traced: the configured "Pixel 7" and "Pixel" are collected first and the
  // link's "Pixel" after them; the sort moves both "Pixel" rows before "Pixel 7" and leaves the
  // configured one ahead of the link one.
  const RowsCase cases[] = {
      {"full mode off, nothing up: offline without status", {{"A1", "Pixel", false}}, {}, {}, {}, {},
       {{"A1", "Pixel", std::nullopt, false, false, false, false, false}}},
      {"full mode on, no status entry: waiting", {{"A1", std::nullopt, true}}, {}, {}, {}, {},
       {{"A1", "A1", waiting, false, false, false, false, false}}},
      {"unauthorized", {{"A1", std::nullopt, true}}, {}, {{"A1", adb_state(DeviceState::Unauthorized{})}}, {}, {},
       {{"A1", "A1", "полный режим: разрешите отладку на телефоне", false, false, false, false, false}}},
      {"a running session names the row by its model and hides the status",
       {{"A1", "My name", true}}, {{"A1", entry("Pixel 7", "10.0.0.2:5555")}}, {{"A1", online()}}, {}, {"A1"},
       {{"A1", "Pixel 7", std::nullopt, true, true, false, true, false}}},
      {"a configured phone's link gives one row", {{"A1", std::nullopt, false}}, {}, {},
       {{"A1", "Linked", std::nullopt}}, {},
       {{"A1", "Linked", std::nullopt, true, false, true, false, false}}},
      {"a link phone matched by its adb serial", {{"A1", "Named", false}}, {}, {},
       {{"link:p1", "Linked", std::string("A1")}}, {},
       {{"A1", "Named", std::nullopt, true, false, true, false, false}}},
      {"an unconfigured link phone gets a row of its own", {}, {}, {}, {{"link:p1", "Linked", std::nullopt}}, {},
       {{"link:p1", "Linked", std::nullopt, true, false, true, false, false}}},
      {"a prefix sorts first; equal names keep configured-then-link order",
       {{"B", "Pixel 7", false}, {"A", "Pixel", false}}, {}, {}, {{"link:x", "Pixel", std::nullopt}}, {},
       {{"A", "Pixel", std::nullopt, false, false, false, false, false},
        {"link:x", "Pixel", std::nullopt, true, false, true, false, false},
        {"B", "Pixel 7", std::nullopt, false, false, false, false, false}}},
      {"a session under another key is not this phone's", {{"A1", std::nullopt, true}},
       {{"B2", entry("A1", "A1")}}, {}, {}, {},
       {{"A1", "A1", waiting, false, false, false, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config settings;
    for (const auto& d : c.devices) settings.devices[d.serial] = {d.name, d.full_mode};
    Registry registry;
    // The key is what collect_rows looks up, and it is apart from the serial inside the entry: the
    // last case stores an entry with serial "A1" under "B2", and the row of "A1" must not pick it
    // up.
    for (const auto& [key, e] : c.sessions) registry.insert(key, e);
    EXPECT_EQ(collect_rows(settings, registry, c.statuses, c.links, c.audio, {}), c.rows);
  }
}

// A text is matched whole against the key, the serial or the model, so "Pixel" does not find
// "Pixel 7". Empty text gives the sole entry: a hit with one phone, nothing with none or with two.
TEST(RegistryLookup, KeySerialOrModelAndTheOnlyEntryForEmptyText) {
  Registry registry;
  EXPECT_FALSE(registry.lookup(""));
  registry.insert("CONF1", entry("Pixel 7", "10.0.0.2:5555"));
  EXPECT_EQ(registry.lookup("")->key, "CONF1");
  registry.insert("CONF2", entry("Galaxy", "R58M"));
  const std::pair<const char*, const char*> cases[] = {
      {"CONF1", "CONF1"}, {"10.0.0.2:5555", "CONF1"}, {"Pixel 7", "CONF1"}, {"R58M", "CONF2"},
      {"Galaxy", "CONF2"}, {"", nullptr}, {"Pixel", nullptr},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    const auto hit = registry.lookup(text);
    // Must stop the test here, since the next check dereferences the hit.
    ASSERT_EQ(hit.has_value(), key != nullptr);
    if (key) {
      EXPECT_EQ(hit->key, key);
    }
  }
  // insert hands back a mark of that very insertion. The second insert under the same key makes
  // the mark stale, so removing with it must fail and leave "Newer" in place.
  const auto old = registry.insert("CONF1", entry("Pixel 7", "10.0.0.2:5555"));
  registry.insert("CONF1", entry("Newer", "X"));
  EXPECT_FALSE(registry.remove_if_current("CONF1", old));
  EXPECT_EQ(registry.get("CONF1")->model, "Newer");
}

TEST(CompanionBroadcasts, IdentityRepliesAndThePairCommand) {
  using core::companion::PhoneIdentity;
  const std::pair<const char*, std::optional<PhoneIdentity>> cases[] = {
      {"p1|Pixel", PhoneIdentity{"p1", "Pixel"}}, {"p1|", PhoneIdentity{"p1", ""}},
      {"p1|a|b", PhoneIdentity{"p1", "a|b"}},    {"|Pixel", std::nullopt},
      {"p1", std::nullopt},                       {"", std::nullopt},
  };
  // The text is split at the first bar: "p1|a|b" gives the id "p1" and the name "a|b". An empty
  // name is accepted, an empty id or a missing bar is not.
  for (const auto& [data, identity] : cases) EXPECT_EQ(core::companion::parse_identity(data), identity) << data;
  // The command goes through the phone's shell, so each value is in single quotes and a quote
  // inside it becomes '\''. The empty address list is still sent as '' so that the option keeps
  // its argument.
  EXPECT_EQ(core::companion::pair_command({"id", "Bob's PC", "ff", "", "00aa", "S1"}),
            "am broadcast -f 0x20 -n space.orvel.tarnquill.companion/.PairReceiver -a "
            "space.orvel.tarnquill.companion.PAIR --es pc_id 'id' --es pc_name 'Bob'\\''s PC' --es fp 'ff' "
            "--es addrs '' --es secret '00aa' --es serial 'S1'");
}

// ---- against the adb server and the phone emulator ----

class NullClipboard final : public core::clipboard::PcClipboard {
public:
  // Nothing to read and each write succeeds, so a session under test neither sees nor changes the
  // clipboard of the machine running it.
  std::optional<std::string> read() override { return std::nullopt; }
  base::Result<void, core::clipboard::IoError> write(const std::string&) override { return {}; }
};

// The phone emulator attached to a private adb server, driven through its command input.
class Emulator {
public:
  // Returns once the emulator has said under which serial it attached, so a test can use serial()
  // at once. The free port number serves as a suffix to tell the journals of several emulators
  // apart.
  Emulator(const test_support::RealAdbServer& adb, bool companion)
      : journal_(std::string(::testing::TempDir()) + "/journal-" + std::to_string(test_support::free_port())),
        process_(argv(adb, companion, journal_), true) {
    while (auto line = process_.read_line()) {
      std::smatch m;
      if (std::regex_search(*line, m, std::regex("attached as (\\S+);"))) {
        serial_ = m[1];
        return;
      }
    }
    // Reached when the output ends without the line. ADD_FAILURE is used because a fatal assertion
    // returns from the function, which a constructor does not allow.
    ADD_FAILURE() << "the phone emulator did not attach";
  }

  const std::string& serial() const { return serial_; }

  // Waits for the emulator to echo the line after "ok " and skips other output on the way, so what
  // follows in the test runs after the command was acknowledged.
  void command(const std::string& line) {
    ASSERT_TRUE(process_.write_line(line));
    while (auto answer = process_.read_line()) {
      if (*answer == "ok " + line) return;
    }
    FAIL() << "no answer to " << line;
  }

  // Read afresh on each call, so a kept copy does not show commands that arrive later.
  std::string journal() const {
    std::ifstream in(journal_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t broadcasts(std::string_view action) const {
    // The closing quote belongs to the needle: without it, counting "PAIR" would also count longer
    // actions that begin with it. The space after the colon must match the way the emulator writes
    // its JSON.
    const std::string needle = "\"action\": \"space.orvel.tarnquill.companion." + std::string(action) + "\"";
    const auto text = journal();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

private:
  // Static, because it runs in the initializer list before the object is complete.
  static std::vector<std::string> argv(const test_support::RealAdbServer& adb, bool companion, const std::string& journal) {
    const char* root = std::getenv("TQ_SOURCE_DIR");
    // The variable points the emulator's adb calls at the private server, not at one the machine
    // may already run.
    std::vector<std::string> a{"env", "ADB_SERVER_SOCKET=tcp:127.0.0.1:" + std::to_string(adb.port()),
                               "/usr/bin/python3", std::string(root ? root : ".") + "/testing/phone-emulator",
                               "--serial", "EMU1", "--model", "Pixel 7", "--control", "--journal-file", journal};
    if (companion) a.push_back("--companion");
    return a;
  }

  // Declared before process_, whose arguments are built from it: members are initialized in the
  // order of declaration, whatever the initializer list says.
  std::string journal_;
  test_support::Process process_;
  std::string serial_;
};

// Holds what phone_session needs, with the test in the place of the supervisor: set_status plays
// its reports, and dropping `statuses` plays its end. The receivers of both channels stay in the
// fixture, so tests can count what a task sends to the tray.
class PhoneTasks : public ::testing::Test {
protected:
  PhoneTasks() {
    auto [tray_tx, tray_rx] = base::channel<TrayDirty>(rt.executor(), base::unbounded);
    auto [feeds_tx, feeds_rx] = base::channel<NotificationFeed>(rt.executor(), base::unbounded);
    tray = std::move(tray_rx);
    feeds = std::move(feeds_rx);
    // Filler bytes in place of the real server and companion files; the emulator is the one that
    // receives them.
    artifacts->server_jar.assign(4096, 0x5a);
    artifacts->companion_apk = std::vector<std::uint8_t>(4096, 0xa5);
    deps.emplace(SessionDeps{adb, artifacts,
                             core::clipboard::start(500ms, std::make_shared<NullClipboard>(), rt), registry,
                             statuses->subscribe(rt.executor()), std::move(feeds_tx), std::move(tray_tx), nullptr});
  }

  void set_status(const std::string& serial, std::optional<ReconnectStatus> status) {
    // Works on a copy of the whole map, so entries of other phones survive; without a status the
    // phone's entry is taken out.
    auto map = statuses->current();
    if (status) map[serial] = *status;
    else map.erase(serial);
    statuses->send_if_changed(std::move(map));
  }

  base::Task<void> start(const std::string& serial) {
    // The short first timing keeps retries quick: the tests see several attempts within moments,
    // and a wait of 300 ms is six times as long.
    return base::Task<void>::spawn(rt.executor(), phone_session(serial, *deps, SessionTimings{50ms, 2s}));
  }

  // One line for each forward the adb server holds. A failed query fails the test and returns an
  // empty list, so an empty result alone is not proof that the forwards are gone.
  std::vector<std::string> forwards() {
    auto listed = rt.block_on(adb.query("host:list-forward"));
    EXPECT_TRUE(listed) << listed.error().display();
    std::vector<std::string> lines;
    std::istringstream in(listed ? *listed : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Takes the messages out while counting, so each call gives the number since the previous one.
  std::size_t tray_messages() {
    std::size_t n = 0;
    while (auto m = tray.try_recv()) {
      if (!*m) break;
      ++n;
    }
    return n;
  }

  // The runtime comes first and so is destroyed last, after the adb server, the client and the
  // dependencies that were built on it.
  base::Runtime rt{3};
  test_support::RealAdbServer adb_server;
  adb_client::AdbClient adb{adb_server.endpoint()};
  std::shared_ptr<core::Artifacts> artifacts = std::make_shared<core::Artifacts>();
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  // Optional so that a test can destroy the sender early, which is how a task learns that the
  // supervisor has gone.
  std::optional<discovery::supervisor::StatusSender> statuses{std::in_place, StatusMap{}};
  base::Receiver<TrayDirty> tray;
  base::Receiver<NotificationFeed> feeds;
  std::optional<SessionDeps> deps;
};

// Standard output captured for a test, given back even when an assertion ends the test early,
// so the next test can capture again.
class StdoutCapture {
public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    // The capture is global to the test program and can't be nested, so it has to be ended exactly
    // once: here or in take().
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  // To be called once; a second call would ask for a capture that has already ended.
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

private:
  bool taken_ = false;
};

TEST_F(PhoneTasks, ASessionIsPublishedWithdrawnAndStartedAgainOnlyOnceOnlineAgain) {
  Emulator phone(adb_server, false);
  StdoutCapture out;
  auto task = start(phone.serial());
  // No status has been sent yet, so the task must wait although the phone is attached and would
  // accept a session.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(registry->contains(phone.serial())) << "a session while offline";

  set_status(phone.serial(), online());
  ASSERT_TRUE(eventually([&] { return registry->contains(phone.serial()); }));
  const auto published = registry->get(phone.serial());
  EXPECT_EQ(published->model, "Pixel 7");
  EXPECT_EQ(published->serial, phone.serial());
  // A session with this emulator holds five forwards; the other tests count on the same number.
  EXPECT_EQ(forwards().size(), 5u);
  EXPECT_EQ(tray_messages(), 1u);

  // Goes first on purpose: were the phone still online when its server exits, the task could start
  // again before the check below sees the registry empty.
  set_status(phone.serial(), adb_state(DeviceState::Offline{}));
  phone.command("server_exit");
  ASSERT_TRUE(eventually([&] { return !registry->contains(phone.serial()) && forwards().empty(); }));
  // The message for the start was taken out above, so this one is for the withdrawal alone.
  EXPECT_EQ(tray_messages(), 1u);
  // Well past the pause: still waiting, since the phone is not online.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(registry->contains(phone.serial()));

  set_status(phone.serial(), online());
  ASSERT_TRUE(eventually([&] { return registry->contains(phone.serial()); }));
  // From here on nothing reports a status, and the abort has to close a session that is still
  // running.
  statuses.reset();
  task.abort();
  ASSERT_TRUE(eventually([&] { return forwards().empty(); }));
  // The exit of the server and the loss of its connection are two signs of one event, so either
  // reason is accepted. The second "connected" has no "disconnected" after it: an abort closes the
  // session without a console line.
  EXPECT_THAT(console_lines(out.take()),
              ::testing::ElementsAre("Pixel 7: connected",
                                     ::testing::MatchesRegex("Pixel 7: disconnected \\((server on the phone exited|"
                                                             "connection to server closed)\\)"),
                                     "Pixel 7: connected"));
}

TEST_F(PhoneTasks, AFailedStartIsRetriedWithOneWarningEachUntilTheSupervisorGoes) {
  test_support::LogCapture logs("tarnquill::daemon=warn");
  set_status("NOSUCH", online());
  auto task = start("NOSUCH");
  // Three warnings prove that the task goes on after a failure; a task that gave up would stay at
  // one.
  ASSERT_TRUE(eventually([&] { return logs.matching("can't start session").size() >= 3; }));
  statuses.reset();
  // A value here means that the task returned by itself once the sender was gone; it was not
  // aborted.
  EXPECT_TRUE(rt.block_on(task.wait()).has_value());
  for (const auto& line : logs.lines()) {
    EXPECT_THAT(line, HasSubstr("WARN tarnquill::daemon: can't start session: NOSUCH is not online; plug it in via "
                                "USB or run `tarnquill connect` serial=\"NOSUCH\""));
  }
  // The empty text finds a sole entry whatever its key, so this also catches an entry published
  // under another name than "NOSUCH".
  EXPECT_TRUE(registry->lookup("").has_value() == false);
}

TEST_F(PhoneTasks, AnAbortedTaskClosesItsSessionAndLeavesANewerEntry) {
  Emulator phone(adb_server, false);
  set_status(phone.serial(), online());
  StdoutCapture out;
  {
    // First the plain case: the entry is the task's own, so the abort takes away both the forwards
    // and the entry.
    auto task = start(phone.serial());
    ASSERT_TRUE(eventually([&] { return registry->contains(phone.serial()); }));
    ASSERT_EQ(forwards().size(), 5u);
    task.abort();
    ASSERT_TRUE(eventually([&] { return forwards().empty() && !registry->contains(phone.serial()); }));
  }
  {
    auto task = start(phone.serial());
    ASSERT_TRUE(eventually([&] { return registry->contains(phone.serial()) && forwards().size() == 5u; }));
    // A newer task of the same phone has published meanwhile: the late abort must keep its entry.
    registry->insert(phone.serial(), entry("newer", "X"));
    // The forwards belong to the aborted task and must go, while the entry under its key now
    // belongs to someone else. A removal by key alone would take the newer one with it.
    task.abort();
    ASSERT_TRUE(eventually([&] { return forwards().empty(); }));
    EXPECT_EQ(registry->get(phone.serial())->model, "newer");
  }
  // One line for each start and none for the two aborts.
  EXPECT_THAT(console_lines(out.take()),
              ::testing::ElementsAre("Pixel 7: connected", "Pixel 7: connected"));
}

// The fixture's adb server stops answering until this ends: the process listening on its port
// is stopped.
class HungAdbServer {
public:
  // Looks through /proc for an adb process whose arguments name the port; found() tells whether
  // there was one, and a test must check it before relying on the hang.
  explicit HungAdbServer(std::uint16_t port) {
    // The spaces on both sides make the port match as a whole: 5037 is not found inside 50371.
    const std::string listening = " tcp:" + std::to_string(port) + " ";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // Entries that are no process, or whose process has just ended, give an empty text and so
      // don't match.
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string cmdline{std::istreambuf_iterator<char>(in), {}};
      // The kernel separates the arguments with zero bytes and puts one after the last, so an
      // address at the very end also gets its trailing space.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.starts_with("adb ") && cmdline.find(listening) != std::string::npos) {
        pid_ = std::stoi(entry.path().filename().string());
      }
    }
    // A stopped process keeps its sockets, so requests get no answer instead of a refused
    // connection; that is what makes the caller run into its limit.
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~HungAdbServer() {
    // It has to run again before the fixture shuts it down, since a stopped process does not
    // handle a request to end.
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  // The destructor of a copy would wake the server while the test still needs it hung.
  HungAdbServer(const HungAdbServer&) = delete;
  HungAdbServer& operator=(const HungAdbServer&) = delete;
  bool found() const { return pid_ > 0; }

private:
  // Stays -1 when nothing was found. The checks for a positive number matter: kill with -1 signals
  // all the processes the user may signal.
  pid_t pid_ = -1;
};

// The way out waits for the close of every aborted task, also of one stopped (or replaced)
// before: the daemon's runtime ends right after it. With the adb server hung, each forward's
// removal gives up at its limit, and that is logged before the stop ends.
class StopOfPhoneTasks : public PhoneTasks, public ::testing::WithParamInterface<bool> {};

TEST_P(StopOfPhoneTasks, EndsOnlyOnceEveryAbortedTaskHasClosedItsSession) {
  Emulator phone(adb_server, false);
  set_status(phone.serial(), online());
  StdoutCapture out;
  PhoneSessions sessions(rt.executor(), *deps, SessionTimings{50ms, 2s});
  sessions.start(phone.serial());
  ASSERT_TRUE(eventually([&] { return registry->contains(phone.serial()) && forwards().size() == 5u; }));
  // Begins after the start, so the lines counted below come from the closing alone.
  test_support::LogCapture logs("tarnquill_core::session=debug");
  // Declared after the sessions and the emulator, so it is destroyed before them and they are torn
  // down with a server that answers again.
  HungAdbServer hung(adb_server.port());
  ASSERT_TRUE(hung.found());
  if (GetParam()) {
    // Stops the task first, so stop_all finds it aborted already and still has to wait for its
    // close.
    EXPECT_TRUE(sessions.stop(phone.serial()));
  }
  rt.block_on(sessions.stop_all(30s));
  // One line for each of the five forwards. Fewer would mean that stop_all returned while the
  // session was still closing; the 30 seconds are far above what the removals should take.
  EXPECT_EQ(logs.matching("removing forward").size(), 5u);
  EXPECT_FALSE(registry->contains(phone.serial()));
}

INSTANTIATE_TEST_SUITE_P(Cases, StopOfPhoneTasks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StoppedBefore" : "Running"; });

asio::awaitable<void> failing_supervisor() {
  // Gives up control once, so the error comes from a resumed coroutine and not from its very first
  // step.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("adb went away");
}

// Like the real one, it waits on several inputs at once: an abort ends them all with errors.
asio::awaitable<void> endless_supervisor() {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer never(executor, asio::steady_timer::time_point::max());
  asio::steady_timer nor(executor, asio::steady_timer::time_point::max());
  // Both timers are set to the end of time and the operator waits for both, so this ends by
  // cancellation alone.
  co_await (never.async_wait(asio::use_awaitable) && nor.async_wait(asio::use_awaitable));
}

// Nothing awaits the supervisor's result: its end by an error is logged, an abort is not.
TEST_F(PhoneTasks, TheSupervisorsEndByAnErrorIsLoggedAndItsAbortIsQuiet) {
  test_support::LogCapture logs("tarnquill::daemon=warn");
  // Returning normally is part of the check: the exception must be turned into a log line and not
  // reach block_on.
  rt.block_on(run_supervisor(failing_supervisor()));
  EXPECT_EQ(logs.matching("ERROR tarnquill::daemon: reconnect supervisor stopped: adb went away").size(), 1u);

  auto task = base::Task<void>::spawn(rt.executor(), run_supervisor(endless_supervisor()));
  task.abort();
  rt.block_on(task.wait());
  // Still the one line of the failure above, so the abort has added nothing.
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(PhoneTasks, BluetoothRunsBothCommands) {
  Emulator phone(adb_server, false);
  test_support::LogCapture logs("tarnquill::daemon=warn");
  rt.block_on(enable_bluetooth_task(adb, phone.serial()));
  const auto journal = phone.journal();
  EXPECT_THAT(journal, HasSubstr("cmd bluetooth_manager enable"));
  EXPECT_THAT(journal, HasSubstr("am start -a android.settings.BLUETOOTH_SETTINGS"));
  EXPECT_TRUE(logs.lines().empty());
  // Both commands fail on an unknown phone. Two warnings show that the failure of the first does
  // not keep the second from being tried.
  rt.block_on(enable_bluetooth_task(adb, "NOSUCH"));
  EXPECT_EQ(logs.matching("bluetooth on the phone: ").size(), 2u);
  EXPECT_EQ(logs.matching("command=\"am start -a android.settings.BLUETOOTH_SETTINGS\"").size(), 1u);
}

// ---- companion pairing over adb ----

class CompanionPairing : public PhoneTasks {
protected:
  // Starts a real link server with an identity made for the test. The apostrophe in the computer's
  // name is there to pass through the shell quoting of the pairing command.
  CompanionPairing() {
    auto made = phone_link::self_signed({"tarnquill"});
    EXPECT_TRUE(made);
    phone_link::LinkIdentity identity{"0123456789abcdef", "Bob's PC", made->cert_der, made->key_der, ""};
    // Filled in afterwards because it is the hash of the certificate the identity already holds.
    identity.fingerprint = phone_link::sha256_hex(std::span<const std::uint8_t>(identity.cert_der));
    auto started = rt.block_on(phone_link::LinkServer::start(rt.executor(), identity, 0, {}));
    EXPECT_TRUE(started);
    link = std::make_shared<phone_link::LinkServer>(std::move(*started));
    // Taken before any pairing, so the tests can read the events from the first one on.
    events = link->take_events();
  }

  void pair(std::chrono::milliseconds limit = 5s) {
    // "CONF1" is the configured serial and is passed apart from the one adb uses, so the tests can
    // see which of them is stored.
    rt.block_on(pair_companion(link, adb, phone.serial(), "CONF1", limit));
  }

  // The secret of the last PAIR broadcast the phone got.
  std::string last_secret() {
    // Must be a named variable: the matches hold iterators into it.
    const auto journal = phone.journal();
    std::smatch m;
    std::string secret;
    auto begin = journal.cbegin();
    while (std::regex_search(begin, journal.cend(), m, std::regex("\"secret\": \"([0-9a-f]*)\""))) {
      secret = m[1];
      // Goes on behind the match, so the loop ends with the last secret; without a broadcast the
      // result is empty.
      begin = m.suffix().first;
    }
    return secret;
  }

  // Belongs to this class and not to the base, so it attaches after the adb server is up and is
  // gone before that server ends.
  Emulator phone{adb_server, true};
  std::shared_ptr<phone_link::LinkServer> link;
  base::Receiver<phone_link::LinkEvent> events;
};

TEST_F(CompanionPairing, AnAcceptedPairingIsStoredOnceWithTheConfiguredSerial) {
  test_support::LogCapture logs("tarnquill_link=debug");
  // The quotes in the name check that an identity comes back unchanged through the broadcast's
  // reply.
  phone.command("identity phone-1|Pixel 'Own'");
  pair();
  ASSERT_TRUE(link->is_paired("phone-1"));
  EXPECT_EQ(logs.matching("INFO tarnquill_link: companion paired over adb serial=\"CONF1\"").size(), 1u);
  const auto journal = phone.journal();
  EXPECT_THAT(journal, HasSubstr("\"pc_name\": \"Bob's PC\""));
  EXPECT_THAT(journal, HasSubstr("\"serial\": \"CONF1\""));
  const auto secret = last_secret();
  // 64 hex digits, that is a token of 32 bytes.
  ASSERT_EQ(secret.size(), 64u);
  auto event = events.try_recv();
  ASSERT_TRUE(event && *event);
  // Refers into the event, which therefore has to stay alive until the last check.
  const auto& stored = std::get<phone_link::LinkEvent::Paired>((*event)->kind).phone;
  EXPECT_EQ(stored.name, "Pixel 'Own'");
  EXPECT_EQ(stored.serial, std::optional<std::string>("CONF1"));
  phone_link::Bytes token;
  // Two digits make one byte: "00aa" would give 0x00 and 0xaa. The phone is sent the token as
  // text, while the server keeps a hash of the bytes, so the digits are turned back before
  // comparing.
  for (std::size_t i = 0; i < secret.size(); i += 2) token.push_back(std::stoi(secret.substr(i, 2), nullptr, 16));
  EXPECT_TRUE(phone_link::token_matches(stored.secret_sha256, std::string(token.begin(), token.end())));

  // Paired already: only the identity is asked.
  pair();
  // One identity request for each call, but a single pairing command for both.
  EXPECT_EQ(phone.broadcasts("IDENTITY"), 2u);
  EXPECT_EQ(phone.broadcasts("PAIR"), 1u);
}

// Paired by code first: the pairing over adb binds its serial, without a new token, so the phone
// shows as one row and not as its configured row plus a link row.
TEST_F(CompanionPairing, APhonePairedByCodeGetsItsSerialBoundWithoutANewToken) {
  auto offer = link->start_pairing();
  proto::v1::PairRequest request;
  request.set_code(offer.code);
  request.set_device_id("phone-1");
  request.set_device_name("Pixel");
  const auto by_code = link->handle_pair_request(request, "127.0.0.1");
  ASSERT_TRUE(by_code.ok());
  // Takes out the event of the pairing by code, so the next one read is that of the serial being
  // bound.
  ASSERT_TRUE(events.try_recv());

  phone.command("identity phone-1|Pixel");
  pair();
  EXPECT_EQ(phone.broadcasts("PAIR"), 0u);
  auto event = events.try_recv();
  ASSERT_TRUE(event && *event);
  const auto& bound = std::get<phone_link::LinkEvent::Paired>((*event)->kind).phone;
  EXPECT_EQ(bound.serial, std::optional<std::string>("CONF1"));
  // The token given out by code still fits the stored hash, so the phone's existing token goes on
  // working.
  EXPECT_TRUE(phone_link::token_matches(bound.secret_sha256, by_code.secret()));

  // The serial is bound by now, so a further call has nothing to store and sends no event.
  pair();
  EXPECT_FALSE(events.try_recv());
}

TEST_F(CompanionPairing, ARefusalStoresNothingAndTheNextStartTriesAgain) {
  test_support::LogCapture logs("tarnquill_link=debug");
  phone.command("identity phone-1|Pixel");
  // Differs from the accepting reply in case alone: "OK" counts as a refusal, "ok" does not.
  phone.command("pair_reply OK");
  pair();
  EXPECT_FALSE(link->is_paired("phone-1"));
  EXPECT_FALSE(events.try_recv());
  EXPECT_EQ(logs.matching("WARN tarnquill_link: companion refused the adb pairing serial=\"CONF1\"").size(), 1u);

  phone.command("pair_reply ok");
  pair();
  EXPECT_TRUE(link->is_paired("phone-1"));
  // One for the refused attempt and one for the accepted; a refusal is not remembered.
  EXPECT_EQ(phone.broadcasts("PAIR"), 2u);
}

TEST_F(CompanionPairing, AHangingPairingTimesOutWithoutLoggingTheToken) {
  // Captures at the most detailed level, so the search for the token covers the adb requests as
  // well as the warning.
  test_support::LogCapture logs("trace");
  phone.command("identity phone-1|Pixel");
  phone.command("pair_hang");
  pair(300ms);
  EXPECT_FALSE(link->is_paired("phone-1"));
  // Comes from the emulator's journal, which proves that the real token was sent although the
  // reply hangs.
  const auto secret = last_secret();
  // Without this an empty secret would make the search below meaningless, since an empty text is
  // part of any line.
  ASSERT_EQ(secret.size(), 64u);
  const auto warned = logs.matching("WARN tarnquill_link: adb pairing: adb: shell `am broadcast");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("--es secret '***'"));
  EXPECT_THAT(logs.matching("adb request"), ::testing::Contains(HasSubstr("--es secret '***'")));
  for (const auto& line : logs.lines()) EXPECT_THAT(line, Not(HasSubstr(secret)));
}

// No identity was set on the emulator, so its reply names no phone. That is not remembered either:
// the second call asks again, as the companion may have been updated meanwhile.
TEST_F(CompanionPairing, WithoutLinkSupportNoPairingIsSent) {
  test_support::LogCapture logs("tarnquill_link=debug");
  pair();
  EXPECT_EQ(logs.matching("DEBUG tarnquill_link: companion has no link support yet serial=\"CONF1\"").size(), 1u);
  EXPECT_EQ(phone.broadcasts("PAIR"), 0u);
  pair();
  EXPECT_EQ(phone.broadcasts("IDENTITY"), 2u);
}

}  // namespace
}  // namespace tarnquill::daemon
