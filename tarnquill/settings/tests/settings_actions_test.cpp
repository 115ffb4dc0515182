// The settings window's system side: the probe runner's limit, the diagnostics rows, and the
// administrator actions run through a stand-in pkexec that runs the script as root in a private
// mount namespace, with tmpfs over the two /etc directories the module set-up writes.
#include "config/i18n.hpp"
#include "daemon/core/rows.hpp"
#include "diagnostics.hpp"
#include "settings/elevated.hpp"
#include "settings/firewall.hpp"
#include "test_support/temp_dir.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace tarnquill::settings;
using tarnquill::daemon::PhoneRow;
using Kind = FirewallStatus::Kind;

// A file that can't be opened reads as an empty string, which gone() and the checks on recorded
// files count on.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of its statement, before the permissions are set. The
// script is thus complete, and Linux won't refuse to run it for being open for writing.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Ended: no such process, or a zombie that nobody here reaps.
bool gone(pid_t pid) {
  // In \"1234 (sleep) Z 1\" the last ')' is at index 11 and the state letter two further, at 13.
  // The search runs from the end because the program name in the parentheses may itself contain
  // ')'. An empty text means the process entry no longer exists.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// Builds the output of a program that ran to its end: success follows from the status, and
// standard output stays empty because these tests only look at the error text.
CommandOutput exited(int status, std::string error) {
  return CommandOutput{status == 0, status, "", std::move(error)};
}

// ---- the probe runner ----

TEST(RunProcess, KillsAProgramPastItsLimitWithItsChildren) {
  // The shell writes the PID of its background sleep and then waits, so the limit of 200 ms
  // strikes while both are running. The sleep has inherited the output pipes; killing the shell
  // alone would leave it running with the pipes open.
  const fs::path pid_file = fs::temp_directory_path() / ("tq-hung-" + std::to_string(getpid()));
  // A tool that hangs the way a stuck daemon's client does: its own child holds the pipes.
  auto ran = run_process("/bin/sh", {"-c", "sleep 600 & echo $! > " + pid_file.string() + "; wait"},
                         std::chrono::milliseconds(200));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "timed out");
  const pid_t child = std::stoi(read_file(pid_file));
  fs::remove(pid_file);
  // A kill takes effect a little later, so this polls for up to 200 × 10 ms, two seconds, before
  // the check below decides.
  for (int i = 0; i < 200 && !gone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone(child)) << "the hung tool's child still runs";
  EXPECT_FALSE(run_command("/bin/sh", {"-c", "sleep 600"}, std::chrono::milliseconds(100)));
}

// A program that ran is a value even when it exits with 7; only a failed start is an error.
// Standard output is trimmed (\" out \\n\" becomes \"out\"), while standard error keeps its line
// ends, since the code that words the endings works on its lines.
TEST(RunProcess, GivesStatusOutputAndStandardError) {
  auto ran = run_process("/bin/sh", {"-c", "printf ' out \\n'; printf 'a\\nb\\n' >&2; exit 7"}, std::nullopt);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->success);
  EXPECT_EQ(ran->exit_status, 7);
  EXPECT_EQ(ran->output, "out");
  EXPECT_EQ(ran->error, "a\nb\n");
  auto started = run_process("/nonexistent/tool", {}, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("No such file"), std::string::npos) << started.error();
}

// The pages show the start error as GLib's own spawn words it.
TEST(RunProcess, AFailedStartReadsAsGlibSpawnSaysIt) {
  // Created through a plain stream, so it has no execute permission. Together with a missing path
  // and a name that is not on PATH it covers three ways a start can fail.
  const fs::path not_executable = fs::path(testing::TempDir()) / ("tq-not-executable-" + std::to_string(getpid()));
  std::ofstream(not_executable) << "#!/bin/sh\n";
  const std::vector<std::string> programs{"/nonexistent/tool", "tarnquill-no-such-tool", not_executable.string()};
  for (const auto& program : programs) {
    // GLib wants a mutable, null-terminated argument array but doesn't change the strings, hence
    // the cast.
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), nullptr};
    GError* error = nullptr;
    // The expected text comes from GLib at run time instead of being written here, so the test
    // holds for whatever wording and language the installed GLib uses.
    ASSERT_FALSE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &error));
    // Copied first, because g_error_free releases the message.
    const std::string expected = error->message;
    g_error_free(error);
    auto ran = run_process(program, {}, std::chrono::milliseconds(5000));
    ASSERT_FALSE(ran) << program;
    EXPECT_EQ(ran.error(), expected);
  }
  fs::remove(not_executable);
}

// ---- how the elevated shell ended ----

struct Ending {
  // Also becomes the test's name in the suite below, so it must be unique and made of letters,
  // digits and underscores only.
  const char* name;
  std::optional<int> status;  // none: pkexec did not start
  // The spawn error when `status` is empty, otherwise what the elevated shell wrote to standard
  // error.
  const char* error;
  const char* setup;  // what the webcam page shows; "" for success
  const char* port;   // what the diagnostics page shows; "" for success
};

// GoogleTest finds this by overload and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class Endings : public testing::TestWithParam<Ending> {};

TEST_P(Endings, AreShownAsThePagesSayThem) {
  const Ending& e = GetParam();
  // Both wording functions get the same outcome, so each case shows how the two pages differ on
  // it.
  base::Result<CommandOutput, std::string> ran =
      e.status ? base::Result<CommandOutput, std::string>(exited(*e.status, e.error))
               : base::Result<CommandOutput, std::string>(base::unexpected(std::string(e.error)));
  auto setup = webcam_setup_result(ran);
  EXPECT_EQ(setup ? std::string() : setup.error(), e.setup);
  auto port = open_port_result(ran);
  EXPECT_EQ(port ? std::string() : port.error(), e.port);
}

// Shared by the table below and by the elevated run with a module that is really missing.
constexpr const char* kNoModule =
    "нет модуля v4l2loopback — установите пакет v4l2loopback-dkms (Arch) или akmod-v4l2loopback (Fedora, RPM Fusion) "
    "и повторите";

INSTANTIATE_TEST_SUITE_P(
    Cases, Endings,
    testing::Values(
        Ending{"Success", 0, "", "", ""},
        Ending{"PkexecMissing", std::nullopt, "No such file or directory", "pkexec: No such file or directory",
               "pkexec: No such file or directory"},
        Ending{"DialogDismissed", 126, "Error executing command as another user: Request dismissed\n", "отменено",
               "Error executing command as another user: Request dismissed"},
        Ending{"NotAuthorised", 127,
               "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
               "отменено",
               "Error executing command as another user: Not authorized\n\nThis incident has been reported."},
        Ending{"DashCommandMissing", 127, "/bin/sh: 2: /usr/sbin/modprobe: not found\n",
               "не найдена программа: /usr/sbin/modprobe", "не найдена программа: /usr/sbin/modprobe"},
        Ending{"BashCommandMissing", 127, "sh: line 1: firewall-cmd: command not found\n",
               "не найдена программа: firewall-cmd", "не найдена программа: firewall-cmd"},
        Ending{"ModuleMissing", 1, "modprobe: FATAL: Module v4l2loopback not found in directory /lib/modules/6.1\n",
               kNoModule, "modprobe: FATAL: Module v4l2loopback not found in directory /lib/modules/6.1"},
        Ending{"LastLineOfTwo", 1, "first line\r\nsecond line\n", "second line", "first line\r\nsecond line"},
        Ending{"SilentFailure", 1, "", "ошибка", ""},
        Ending{"FirewallError", 13, "Error: INVALID_PORT\n", "Error: INVALID_PORT", "Error: INVALID_PORT"}),
    [](const auto& info) { return std::string(info.param.name); });

// A program ended by a signal has no exit status at all, so the wording must cope with an empty
// optional and still use the last line of the error.
TEST(EndingTexts, ASignalEndsLikeAFailure) {
  CommandOutput killed{false, std::nullopt, "", "Killed\n"};
  auto setup = webcam_setup_result(base::Result<CommandOutput, std::string>(killed));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error(), "Killed");
}

// The language is global to the process, so it is set back to Russian for the other tests. That
// happens before the checks, which also shows that the texts are translated when the result is
// made and not when it is read.
TEST(EndingTexts, EnglishTexts) {
  config::i18n::set_language("en", std::nullopt);
  auto missing = webcam_setup_result(base::Result<CommandOutput, std::string>(exited(127, "sh: 1: x: not found\n")));
  auto cancelled = webcam_setup_result(base::Result<CommandOutput, std::string>(exited(126, "")));
  config::i18n::set_language("ru", std::nullopt);
  EXPECT_EQ(missing.error(), "program not found: x");
  EXPECT_EQ(cancelled.error(), "cancelled");
}

// ---- the scripts root runs ----

class Scripts : public testing::Test {
protected:
  // Two separate directories let the tests control in which one a tool is found.
  void SetUp() override {
    fs::create_directories(dir_ / "sbin");
    fs::create_directories(dir_ / "bin");
  }
  // Must stay declared before dir_, which is initialised from it.
  test_support::TempDir tmp_{"tq-tools"};
  fs::path dir_ = tmp_.path();
};

// The search goes through the given directories in order and takes the first executable match: the
// firewall-cmd in bin is passed over for lacking the execute permission, although bin comes first.
// \"../bin/ufw\" would reach an existing executable through sbin, but a name with a path in it is
// refused.
TEST_F(Scripts, ToolsComeFromTheSystemDirectoriesOnly) {
  write_script(dir_ / "bin" / "ufw", "");
  write_script(dir_ / "sbin" / "firewall-cmd", "");
  std::ofstream(dir_ / "bin" / "firewall-cmd") << "not executable";
  const std::vector<fs::path> dirs{dir_ / "sbin", dir_ / "bin"};
  EXPECT_EQ(system_tool("ufw", dirs), (dir_ / "bin" / "ufw").string());
  EXPECT_EQ(system_tool("firewall-cmd", {dir_ / "bin", dir_ / "sbin"}), (dir_ / "sbin" / "firewall-cmd").string());
  EXPECT_FALSE(system_tool("modprobe", dirs));
  EXPECT_FALSE(system_tool("../bin/ufw", {dir_ / "sbin"}));

  // A firewall-cmd on the user's PATH is not one root may run.
  auto missing = open_port_script("firewalld", 27190, {dir_ / "bin"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "не найдена программа: firewall-cmd");
  // Even with tools present, an unknown firewall kind is refused by its name, and port 0 yields no
  // script.
  auto unknown = open_port_script("iptables", 27190, dirs);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "неизвестный брандмауэр");
  EXPECT_FALSE(open_port_script("ufw", 0, dirs));
}

// With set -e a failing first command ends the script, so the permanent rule is not added when the
// runtime one is rejected. ufw needs a single command and therefore no set -e. The tools appear
// with their full quoted path, so root's PATH plays no part.
TEST_F(Scripts, PortIsAddedToRuntimeThenPermanentWithoutReload) {
  write_script(dir_ / "sbin" / "firewall-cmd", "");
  write_script(dir_ / "sbin" / "ufw", "");
  const std::vector<fs::path> dirs{dir_ / "sbin"};
  const std::string fw = "'" + (dir_ / "sbin" / "firewall-cmd").string() + "'";
  EXPECT_EQ(*open_port_script("firewalld", 28000, dirs),
            "set -e\n" + fw + " --add-port=28000/tcp\n" + fw + " --permanent --add-port=28000/tcp");
  EXPECT_EQ(*open_port_script("ufw", 27190, dirs), "'" + (dir_ / "sbin" / "ufw").string() + "' allow 27190/tcp");
}

// Because of set -e a modprobe that fails stops the script before the first printf, so no boot
// file names a module that could not be loaded. The doubled backslashes here are single ones in
// the script, where printf turns them into line ends.
TEST_F(Scripts, TheModuleIsLoadedBeforeTheBootFilesAreWritten) {
  write_script(dir_ / "sbin" / "modprobe", "");
  const auto script = webcam_setup_script({dir_ / "sbin"});
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, "set -e\n'" + (dir_ / "sbin" / "modprobe").string() +
                         "' v4l2loopback devices=1 exclusive_caps=1 card_label=\"TarnQuill Camera\"\n"
                         "printf 'v4l2loopback\\n' > /etc/modules-load.d/tarnquill-webcam.conf\n"
                         "printf 'options v4l2loopback devices=1 exclusive_caps=1 card_label=\"TarnQuill Camera\"\\n' "
                         "> /etc/modprobe.d/tarnquill-webcam.conf");
  auto none = webcam_setup_script({dir_ / "bin"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "не найдена программа: modprobe");
}

// printf repeats its format for each argument, so the number of bars counts the words: exactly two
// means the quoted text arrived as one. The trailing \"end\" also keeps the text's own line end
// away from the trimming of the output.
TEST(ShellQuoted, KeepsEveryTextOneWord) {
  auto ran = run_process("/bin/sh", {"-c", "printf '%s|' " + shell_quoted("it's $(id) `x` \"q\" ;\n") + " end"},
                         std::nullopt);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output, "it's $(id) `x` \"q\" ;\n|end|");
}

// ---- the elevated runs, against a stand-in pkexec ----

// Records its arguments, answers a scripted refusal, or runs them as root in a private mount
// namespace with tmpfs over the module directories, and copies back what was written there.
constexpr const char* kFakePkexec = R"(
i=0
for a in "$@"; do printf '%s' "$a" > "$FAKE_RECORD/pkexec.$i"; i=$((i+1)); done
if [ -n "$FAKE_PKEXEC_EXIT" ]; then printf '%s\n' "$FAKE_PKEXEC_ERROR" >&2; exit "$FAKE_PKEXEC_EXIT"; fi
exec unshare -m /bin/sh -c '
  mount -t tmpfs tmpfs /etc/modules-load.d && mount -t tmpfs tmpfs /etc/modprobe.d || exit 90
  if [ -n "$FAKE_MODPROBE" ]; then mount --bind "$FAKE_MODPROBE" /usr/sbin/modprobe || exit 91; fi
  if [ -n "$FAKE_HIDE" ]; then mount -t tmpfs tmpfs "$FAKE_HIDE" || exit 92; fi
  "$@"; rc=$?
  cp -a /etc/modules-load.d "$FAKE_RECORD/modules-load.d"
  cp -a /etc/modprobe.d "$FAKE_RECORD/modprobe.d"
  exit $rc' fake-pkexec "$@"
)";

// Runs the real set-up and firewall functions with the fake pkexec found first on PATH. A test
// steers it through environment variables: FAKE_PKEXEC_EXIT and FAKE_PKEXEC_ERROR make it refuse,
// FAKE_MODPROBE replaces modprobe inside the namespace, and FAKE_HIDE covers a directory there.
// What it was given and what was written end up in the record directory.
class Elevated : public testing::Test {
protected:
  void SetUp() override {
    // Skipping here returns before PATH is touched and leaves saved_path_ empty.
    if (geteuid() != 0) GTEST_SKIP() << "the stand-in pkexec needs root for its mount namespace";
    fs::create_directories(dir_ / "path");
    fs::create_directories(dir_ / "record");
    fs::create_directories(dir_ / "tools");
    write_script(dir_ / "path" / "pkexec", kFakePkexec);
    saved_path_ = std::getenv("PATH");
    // The usual directories stay behind the fake one, because the fake script itself needs
    // unshare, mount and cp.
    setenv("PATH", ((dir_ / "path").string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    setenv("FAKE_RECORD", (dir_ / "record").c_str(), 1);
    // Variables set by one test stay in the process, so each test starts by removing them; a
    // leftover exit status would make the next run a refusal.
    for (const char* name : {"FAKE_PKEXEC_EXIT", "FAKE_PKEXEC_ERROR", "FAKE_MODPROBE", "FAKE_HIDE"}) unsetenv(name);
  }
  void TearDown() override {
    // Runs after a skipped SetUp too; the empty string then means there is nothing to restore.
    if (!saved_path_.empty()) setenv("PATH", saved_path_.c_str(), 1);
  }
  fs::path record(const std::string& name) const { return dir_ / "record" / name; }
  // What was written under /etc inside the namespace, file name → contents.
  std::map<std::string, std::string> written() const {
    // With the error code, a directory that was never copied back simply gives no entries. An
    // empty map therefore means either that nothing was written or that the script never got to
    // run, and a test that cares must check for the directory as well.
    std::map<std::string, std::string> files;
    for (const char* sub : {"modules-load.d", "modprobe.d"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(record(sub), ec))
        files[std::string(sub) + "/" + e.path().filename().string()] = read_file(e.path());
    }
    return files;
  }

  // Declared before dir_, which takes its path during construction.
  test_support::TempDir tmp_{"tq-elevated"};
  fs::path dir_ = tmp_.path();
  std::string saved_path_;
};

// The fake writes each argument to its own file without adding a line end, so the files can be
// compared exactly. They show that pkexec gets /bin/sh, -c and the whole script as a single
// argument. The empty modprobe script exits with 0, so the run succeeds.
TEST_F(Elevated, RootRunsBinShWithTheScript) {
  write_script(dir_ / "tools" / "modprobe", "");
  ASSERT_TRUE(setup_webcam_module({dir_ / "tools"}));
  EXPECT_EQ(read_file(record("pkexec.0")), "/bin/sh");
  EXPECT_EQ(read_file(record("pkexec.1")), "-c");
  EXPECT_EQ(read_file(record("pkexec.2")), *webcam_setup_script({dir_ / "tools"}));
}

TEST_F(Elevated, MissingModuleLeavesNoBootFiles) {
  // Debian's modprobe, which finds no v4l2loopback here.
  auto result = setup_webcam_module(SystemPaths{}.tool_dirs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoModule);
  // The directories are copied back only after the script has run, so this one's existence gives
  // the empty map in the next check its meaning.
  EXPECT_TRUE(fs::exists(record("modprobe.d"))) << "the script did not run in the namespace";
  EXPECT_EQ(written(), (std::map<std::string, std::string>{}));
}

TEST_F(Elevated, LoadedModuleGetsItsBootFiles) {
  write_script(dir_ / "modprobe", "printf '%s\\n' \"$@\" > \"$FAKE_RECORD/modprobe.args\"\n");
  setenv("FAKE_MODPROBE", (dir_ / "modprobe").c_str(), 1);
  ASSERT_TRUE(setup_webcam_module(SystemPaths{}.tool_dirs));
  // One argument per line shows that the label with its space arrived as one argument, with the
  // quotes removed by the shell. In the boot file checked next, the quotes must still be there.
  EXPECT_EQ(read_file(record("modprobe.args")),
            "v4l2loopback\ndevices=1\nexclusive_caps=1\ncard_label=TarnQuill Camera\n");
  EXPECT_EQ(written(), (std::map<std::string, std::string>{
                           {"modules-load.d/tarnquill-webcam.conf", "v4l2loopback\n"},
                           {"modprobe.d/tarnquill-webcam.conf",
                            "options v4l2loopback devices=1 exclusive_caps=1 card_label=\"TarnQuill Camera\"\n"}}));
}

// The tool exists while the script is being built and is covered by an empty tmpfs when root runs
// it. The shell then ends with 127 and its \"not found\" text is turned into the message with the
// full path. set -e keeps the two printf lines from running after that.
TEST_F(Elevated, ToolGoneBeforeRootRunsIt) {
  write_script(dir_ / "tools" / "modprobe", "");
  setenv("FAKE_HIDE", (dir_ / "tools").c_str(), 1);
  auto result = setup_webcam_module({dir_ / "tools"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "не найдена программа: " + (dir_ / "tools" / "modprobe").string());
  EXPECT_EQ(written(), (std::map<std::string, std::string>{}));
}

// The fake exits before it creates a namespace, so this checks only the way from pkexec's status
// and text to the short message.
TEST_F(Elevated, RefusedPasswordIsCancelled) {
  setenv("FAKE_PKEXEC_EXIT", "127", 1);
  setenv("FAKE_PKEXEC_ERROR", "Error executing command as another user: Not authorized", 1);
  auto result = setup_webcam_module(SystemPaths{}.tool_dirs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "отменено");
}

// Each call appends one line with its arguments joined by spaces, so the file shows the number of
// calls as well as their order.
TEST_F(Elevated, FirewalldGetsTheRuntimeAndThePermanentPort) {
  write_script(dir_ / "tools" / "firewall-cmd", "printf '%s\\n' \"$*\" >> \"$FAKE_RECORD/firewall-cmd\"\n");
  ASSERT_TRUE(open_firewall_port("firewalld", 27190, {dir_ / "tools"}));
  EXPECT_EQ(read_file(record("firewall-cmd")), "--add-port=27190/tcp\n--permanent --add-port=27190/tcp\n");
}

TEST_F(Elevated, UfwAllowsThePortAndErrorsComeFromStandardError) {
  write_script(dir_ / "tools" / "ufw",
               "printf '%s\\n' \"$*\" >> \"$FAKE_RECORD/ufw\"\necho 'ERROR: problem running' >&2\nexit 1\n");
  auto result = open_firewall_port("ufw", 27190, {dir_ / "tools"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ERROR: problem running");
  EXPECT_EQ(read_file(record("ufw")), "allow 27190/tcp\n");
}

// ---- the diagnostics rows ----

struct Row {
  const char* name;
  // A plain function pointer, so the lambdas in the table can't capture. The line is made when the
  // test runs, while the table itself is evaluated earlier, at registration.
  CheckLine (*make)();
  CheckLine expected;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Rows : public testing::TestWithParam<Row> {};

// Compares the whole line: mark, title and text.
TEST_P(Rows, MarkAndText) { EXPECT_EQ(GetParam().make(), GetParam().expected); }

// Helper for the table: an empty status stands for a phone that has never sent its check.
phone_link::LinkPhoneCheck phone(std::string name, bool online, std::optional<phone_link::PhoneStatus> status) {
  return {std::move(name), online, status};
}

PhoneRow row(std::string name, std::optional<std::string> status, bool reachable, bool full) {
  PhoneRow r;
  // Copies the name before the next line moves it away; swapped, the serial would be taken from a
  // moved-from string.
  r.serial = name;
  r.name = std::move(name);
  r.status = std::move(status);
  r.reachable = reachable;
  r.full = full;
  return r;
}

// Begins with the full stop that closes the list of missing permissions, so the items themselves
// end without one.
constexpr const char* kFix = ".\nИсправить: открыть TarnQuill на телефоне — у каждого пункта есть кнопка.";
constexpr const char* kOffline =
    "не в сети: телефон в той же сети Wi-Fi? приложение TarnQuill открыто и «Проверка» на нём зелёная?";

// link_check takes the configured port and the one being listened on: the good line names the
// second, 27190, and the failure names the first, 28000. In PhoneStatus the fourth flag is the SMS
// permission; with only that one missing, the offline phone is marked Unknown, while an online
// phone with nothing allowed is Failed. Missing permissions are joined by \";\" and a line break.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rows,
    testing::Values(
        Row{"LinkListening", [] { return link_check(28000, 27190); },
            {Check::Fine, "Связь с телефонами без ADB", "Порт 27190 слушается, компьютер виден в сети."}},
        Row{"LinkPortBusy", [] { return link_check(28000, std::nullopt); },
            {Check::Failed, "Связь с телефонами без ADB",
             "Порт 28000 не открылся — занят другой программой? Смените порт ниже и перезапустите TarnQuill."}},
        Row{"NoFirewall", [] { return firewall_check({}, 27190); },
            {Check::Fine, "Брандмауэр", "Брандмауэр не активен — открывать нечего."}},
        Row{"FirewalldOpen", [] { return firewall_check({Kind::Open, "firewalld"}, 27190); },
            {Check::Fine, "Брандмауэр", "firewalld: порт 27190 открыт."}},
        Row{"FirewalldClosed", [] { return firewall_check({Kind::Closed, "firewalld"}, 28000); },
            {Check::Failed, "Брандмауэр", "firewalld: порт 28000 закрыт — телефоны не смогут подключиться."}},
        Row{"UfwUnknown", [] { return firewall_check({Kind::Unknown, "ufw"}, 27190); },
            {Check::Unknown, "Брандмауэр", "ufw активен; без прав администратора не проверить, открыт ли порт 27190."}},
        Row{"AdbFound", [] { return adb_check(true); }, {Check::Fine, "ADB для полного режима", "adb найден."}},
        Row{"AdbMissing", [] { return adb_check(false); },
            {Check::Failed, "ADB для полного режима",
             "adb не найден — установите пакет android-tools (полный режим без него не работает)."}},
        Row{"Notifier", [] { return notifier_check("mako"); },
            {Check::Fine, "Уведомления на компьютере", "Показывает mako."}},
        Row{"NoNotifier", [] { return notifier_check(std::nullopt); },
            {Check::Failed, "Уведомления на компьютере",
             "Нет службы уведомлений (mako, dunst, swaync, уведомления KDE/GNOME…) — уведомления телефона некуда "
             "показать."}},
        Row{"PhoneNeverReported", [] { return phone_app_check(phone("Pixel", true, std::nullopt)); },
            {Check::Unknown, "Приложение на «Pixel»",
             "Телефон ещё не прислал проверку — обновите приложение TarnQuill на нём и откройте его."}},
        Row{"PhoneAllAllowed",
            [] { return phone_app_check(phone("Pixel", true, phone_link::PhoneStatus{true, true, true, true})); },
            {Check::Fine, "Приложение на «Pixel»", "Доступ к уведомлениям, работа в фоне и SMS — всё разрешено."}},
        Row{"PhoneOnlySmsMissingOffline",
            [] { return phone_app_check(phone("Moto", false, phone_link::PhoneStatus{true, true, true, false})); },
            {Check::Unknown, "Приложение на «Moto» (не в сети, последняя проверка)",
             std::string("нет разрешения на SMS — ответить на SMS нельзя") + kFix}},
        Row{"PhoneNothingAllowed", [] { return phone_app_check(phone("Moto", true, phone_link::PhoneStatus{})); },
            {Check::Failed, "Приложение на «Moto»",
             std::string("нет доступа к уведомлениям — уведомления не приходят;\n"
                         "ограничена работа в фоне — связь будет рваться;\n"
                         "приложению запрещено показывать свои уведомления;\n"
                         "нет разрешения на SMS — ответить на SMS нельзя") +
                 kFix}},
        Row{"NoPhones", [] { return phones_check({}); },
            {Check::Failed, "Телефоны", "Нет телефонов: «Телефоны» → «Добавить телефон»."}},
        Row{"TwoPhonesNoneReachable",
            [] {
              // A has no status text, so its line falls back to the offline hint; B has one, and
              // it is shown in place of the hint.
              return phones_check({row("A", std::nullopt, false, false), row("B", "полный режим: подключение…", false, false)});
            },
            {Check::Failed, "Телефоны", std::string("A — ") + kOffline + "\nB — полный режим: подключение…"}},
        Row{"OnePhoneReachable",
            [] { return phones_check({row("A", std::nullopt, true, true), row("B", std::nullopt, true, false)}); },
            {Check::Fine, "Телефоны", "A — полный режим\nB — базовый режим"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown state still offers the button, because whether the port is open can't be checked
// without administrator rights. With no firewall, or with the port already open, there is nothing
// to do.
TEST(RowTexts, OnlyClosedAndUnknownOfferToOpenThePort) {
  EXPECT_FALSE(can_open_port({}));
  EXPECT_FALSE(can_open_port({Kind::Open, "firewalld"}));
  EXPECT_TRUE(can_open_port({Kind::Closed, "firewalld"}));
  EXPECT_TRUE(can_open_port({Kind::Unknown, "ufw"}));
}

// Both texts are made while English is set and compared after the switch back, so a failed
// comparison can't leave the later tests in the wrong language.
TEST(RowTexts, English) {
  config::i18n::set_language("en", std::nullopt);
  const auto app = phone_app_check(phone("Moto", false, phone_link::PhoneStatus{true, true, true, false}));
  const auto lines = tarnquill::daemon::mode_label({row("A", std::nullopt, false, false)});
  config::i18n::set_language("ru", std::nullopt);
  // The phone's name is put into the translated title, and the guillemets around it stay in
  // English too.
  EXPECT_EQ(app, (CheckLine{Check::Unknown, "App on «Moto» (offline, last check)",
                            "no SMS permission — SMS can't be answered.\nFix: open TarnQuill on the phone — each item "
                            "has a button."}));
  // mode_label gives one line for each phone, here the English form of the offline hint for a
  // phone without a status.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "A — offline: is the phone on the same Wi-Fi? Is the TarnQuill app open and its «Check» green?"});
}

}  // namespace
