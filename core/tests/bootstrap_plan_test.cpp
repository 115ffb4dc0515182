/*
 * Tests the parts of the bootstrap that work without a phone: payload tags, parsing, planning,
 * shell commands and error texts. They fit together as a chain, since the output of
 * remote_state_command has the form that parse_remote_state reads, and the RemoteState it returns
 * is what plan turns into a list of actions. The tables give one named case per rule, and the
 * commands are compared character by character.
 */
#include "core/bootstrap.hpp"

#include <gtest/gtest.h>

namespace {

using core::bootstrap::Action;
using core::bootstrap::RemoteState;
using A = std::vector<Action>;

// The span does not own the bytes, so the text must outlive it, as the literals used here do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PayloadTag, KnownValuesAndNameIndependence) {
  EXPECT_EQ(core::bootstrap::payload_tag(bytes("")), "0.1.0-cbf29ce484222325");
  EXPECT_EQ(core::bootstrap::payload_tag(bytes("abc")), "0.1.0-e71fa2190541574b");
  // Six characters for `0.1.0-` and 16 hex digits for a 64-bit hash make 22.
  EXPECT_EQ(core::bootstrap::payload_tag(bytes("abc")).size(), 22u);
}

struct ParseCase {
  std::string name;
  std::string text;
  // The values stand in the order server_version, server_responding, companion_installed,
  // companion_version. The text says nothing about responding, so every case expects false there.
  RemoteState expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseRemoteState : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRemoteState, Parses) { EXPECT_EQ(core::bootstrap::parse_remote_state(GetParam().text), GetParam().expected); }

// The text is cut at the bars into server version, companion version and package path, and blanks
// around a piece are dropped, Unicode ones included. The companion counts as installed if the
// third piece starts with `package:` in lower case. In `a|b|c|package:` the third piece is c, so
// it does not.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRemoteState,
    testing::Values(
        ParseCase{"TagAndPackage", "\n0.1.0-0123456789abcdef\r\n|\n|\npackage:/data/app/x/base.apk\n",
                  {"0.1.0-0123456789abcdef", false, true, std::nullopt}},
        ParseCase{"Empty", "", {std::nullopt, false, false, std::nullopt}},
        ParseCase{"BlankWithoutBars", "  \n\t", {std::nullopt, false, false, std::nullopt}},
        ParseCase{"BothVersions", "0.1.0-a|0.1.0-b|package:x", {"0.1.0-a", false, true, "0.1.0-b"}},
        ParseCase{"BlanksBeforePackage", "|x|   package:/p", {std::nullopt, false, true, "x"}},
        ParseCase{"CapitalisedPackage", "||Package:/p", {std::nullopt, false, false, std::nullopt}},
        ParseCase{"ExtraPiecesIgnored", "a|b|c|package:", {"a", false, false, "b"}},
        ParseCase{"UnicodeSpaceTrimmed", "\u00a0v\u2003|", {"v", false, false, std::nullopt}}),
    [](const auto& info) { return info.param.name; });

struct PlanCase {
  std::string name;
  RemoteState remote;
  // The tag of the companion at hand, or nullopt when there is none to install.
  std::optional<std::string> companion_tag;
  A expected;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class Plan : public testing::TestWithParam<PlanCase> {};

TEST_P(Plan, Builds) {
  // "S" is the tag of the server at hand, so a remote version of "S" is current and "T" or none is
  // not.
  EXPECT_EQ(core::bootstrap::plan(GetParam().remote, "S", GetParam().companion_tag), GetParam().expected);
}

// Companion actions come before server actions. A differing server version means push and start
// even if the old server responds, while a current one that does not respond is only started. The
// companion is installed if its version differs or the package is absent, and set up even when it
// is current. In CompanionOtherVersion, B against C gives install and setup, and the absent server
// version adds push and start.
INSTANTIATE_TEST_SUITE_P(
    Table, Plan,
    testing::Values(
        PlanCase{"AllCurrent", {"S", true, true, "C"}, "C", {Action::SetupCompanion}},
        PlanCase{"NoCompanionNotResponding", {"S", false, false, std::nullopt}, std::nullopt, {Action::StartServer}},
        PlanCase{"NoCompanionNoVersionFile",
                 {std::nullopt, true, false, std::nullopt},
                 std::nullopt,
                 {Action::PushServer, Action::StartServer}},
        PlanCase{"OtherServerVersion", {"T", true, false, std::nullopt}, std::nullopt,
                 {Action::PushServer, Action::StartServer}},
        PlanCase{"CompanionFileButNotInstalled",
                 {"S", true, false, "C"},
                 "C",
                 {Action::InstallCompanion, Action::SetupCompanion}},
        PlanCase{"CompanionOtherVersion",
                 {std::nullopt, false, true, "B"},
                 "C",
                 {Action::InstallCompanion, Action::SetupCompanion, Action::PushServer, Action::StartServer}},
        PlanCase{"InstalledCompanionNotCarried", {"S", true, true, "C"}, std::nullopt, {}}),
    [](const auto& info) { return info.param.name; });

TEST(PlanDebug, ShowsNamesInBrackets) {
  EXPECT_EQ(core::bootstrap::debug_text(A{}), "[]");
  EXPECT_EQ(core::bootstrap::debug_text(A{Action::PushServer, Action::StartServer}), "[PushServer, StartServer]");
  // The quote inside the version must come out escaped, as the value itself is shown in quotes.
  EXPECT_EQ(RemoteState({"v\"1", false, true, std::nullopt}).debug(),
            "RemoteState { server_version: Some(\"v\\\"1\"), server_responding: false, companion_installed: true, "
            "companion_version: None }");
}

TEST(Commands, ExactLines) {
  // The bars are echoed even if a file is missing, so the pieces keep their positions for the
  // parser.
  EXPECT_EQ(core::bootstrap::remote_state_command(),
            "cat /data/local/tmp/tarnquill/version 2>/dev/null; echo '|'; cat "
            "/data/local/tmp/tarnquill/companion.version 2>/dev/null; echo '|'; pm path "
            "space.orvel.tarnquill.companion 2>/dev/null");
  // Finds a running server by its process name, or by its main class among the app_process command
  // lines. The start command uses it twice, to kill and then to wait.
  const std::string lister =
      "{ pidof tarnquill-srv; for p in $(pidof app_process); do grep -qa space.orvel.tarnquill.Main /proc/$p/cmdline "
      "2>/dev/null && echo $p; done; }";
  // The wait ends after 30 rounds of 0.1 s, about 3 seconds, so an old server that stays cannot
  // hold up the start for good. With exec the new server takes the place of the shell, and 2>&1
  // puts its errors into the same output.
  EXPECT_EQ(core::bootstrap::start_command("0.1.0-00000000000000ff"),
            "for p in $(" + lister + "); do kill $p; done; i=0; while [ -n \"$(" + lister +
                ")\" ] && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done; "
                "CLASSPATH=/data/local/tmp/tarnquill/server.jar exec app_process / --nice-name=tarnquill-srv "
                "space.orvel.tarnquill.Main 0.1.0-00000000000000ff 2>&1");
}

TEST(BootstrapError, Texts) {
  const core::bootstrap::Error did_not_start(core::bootstrap::Error::ServerDidNotStart{});
  EXPECT_EQ(did_not_start.display(),
            "server did not respond on localabstract:tarnquill after starting it (its output is logged above)");
  EXPECT_TRUE(did_not_start.causes().empty());
  EXPECT_EQ(did_not_start.debug(), "ServerDidNotStart");
  const auto adb = core::bootstrap::Error::adb(adb_client::AdbError::failed("device offline"));
  // An adb failure keeps its own text, with nothing put around it.
  EXPECT_EQ(adb.display(), adb_client::AdbError::failed("device offline").display());
}

}  // namespace
