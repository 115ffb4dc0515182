/*
 * Checks how command-line words become a command and how the usage text is laid out. Each parse
 * case pairs the words with the command expected, or with nothing where they must be refused, and
 * same compares the two variants. The usage test cuts the text into lines and checks fixed
 * columns, so an edit to the text that shifts an option or its description fails here.
 */
#include "dispatch.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarnquill::main;

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  // Empty means that parse_command has to refuse the words.
  std::optional<Command> expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// The index check comes first, so std::get on b cannot throw below. An alternative without a
// branch counts as equal by its kind alone; one that gains a field needs a branch here, or a wrong
// value in it would pass.
bool same(const Command& a, const Command& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<command::ConnectTarget>(&a)) return x->target == std::get<command::ConnectTarget>(b).target;
  if (auto* x = std::get_if<command::PairByCode>(&a)) {
    const auto& y = std::get<command::PairByCode>(b);
    return x->host_port == y.host_port && x->code == y.code;
  }
  if (auto* x = std::get_if<command::Clip>(&a)) return x->serial == std::get<command::Clip>(b).serial;
  if (auto* x = std::get_if<command::Mirror>(&a)) return x->serial == std::get<command::Mirror>(b).serial;
  return true;
}

class ParseCommand : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommand, ByCountAndExactWords) {
  const auto got = parse_command(GetParam().args);
  // Has to be an ASSERT: when only one side holds a command, going on would dereference an empty
  // expected value.
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value());
  if (got) {
    EXPECT_TRUE(same(*got, *GetParam().expected)) << "variant " << got->index();
  }
}

// The number of words decides before their meaning does. With two words, pair --qr is pairing by
// QR code, but with three, --qr is taken as the host and port; likewise --help after clip is a
// serial. Words match exactly, so -v and DEVICES are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommand,
    ::testing::Values(
        ParseCase{"Nothing", {}, std::nullopt},
        ParseCase{"Devices", {"devices"}, command::Devices{}},
        ParseCase{"ConnectAlone", {"connect"}, command::ConnectAll{}},
        ParseCase{"ConnectAuto", {"connect", "auto"}, command::ConnectAll{}},
        ParseCase{"ConnectTarget", {"connect", "10.0.0.2:5555"}, command::ConnectTarget{"10.0.0.2:5555"}},
        ParseCase{"Watch", {"watch"}, command::Watch{}},
        ParseCase{"Clip", {"clip"}, command::Clip{}},
        ParseCase{"ClipWithHelpAsSerial", {"clip", "--help"}, command::Clip{"--help"}},
        ParseCase{"MirrorAutoIsASerial", {"mirror", "auto"}, command::Mirror{"auto"}},
        ParseCase{"Daemon", {"daemon"}, command::Daemon{}},
        ParseCase{"Help", {"help"}, command::Help{}},
        ParseCase{"DashH", {"-h"}, command::Help{}},
        ParseCase{"DashDashHelp", {"--help"}, command::Help{}},
        ParseCase{"DashV", {"-V"}, command::Version{}},
        ParseCase{"DashDashVersion", {"--version"}, command::Version{}},
        ParseCase{"LowerV", {"-v"}, std::nullopt},
        ParseCase{"Capitals", {"DEVICES"}, std::nullopt},
        ParseCase{"HelpWithWord", {"help", "devices"}, std::nullopt},
        ParseCase{"PairQr", {"pair", "--qr"}, command::PairByQr{}},
        ParseCase{"PairOtherWord", {"pair", "x"}, std::nullopt},
        ParseCase{"PairQrAndWordIsByCode", {"pair", "--qr", "123456"}, command::PairByCode{"--qr", "123456"}},
        ParseCase{"DaemonWithWord", {"daemon", "x"}, std::nullopt},
        ParseCase{"FourWords", {"pair", "a", "b", "c"}, std::nullopt},
        ParseCase{"Unknown", {"frobnicate"}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Usage, NineteenLinesInTheirColumns) {
  std::vector<std::string_view> lines;
  std::string_view rest = USAGE;
  // The last line is pushed before the loop ends, so 19 lines mean 18 line breaks. A break at the
  // end of the text would add an empty twentieth line; async_main writes that final break itself.
  while (true) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[15], "  TARNQUILL_LOG              log filter, e.g. TARNQUILL_LOG=debug");
  // Indexes count from 0. These lines hold a term indented by two and its description from column
  // 29, with column 28 blank: TARNQUILL_LOG ends at column 14 and the padding fills 15 to 28.
  for (std::size_t i : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 11u, 15u, 16u, 17u, 18u}) {
    EXPECT_EQ(lines[i].substr(0, 2), "  ") << lines[i];
    EXPECT_NE(lines[i][2], ' ') << lines[i];
    EXPECT_EQ(lines[i][28], ' ') << lines[i];
    EXPECT_NE(lines[i][29], ' ') << lines[i];
  }
  // Continuation lines have no term, so their first visible character has to be at the description
  // column.
  for (std::size_t i : {10u, 12u}) EXPECT_EQ(lines[i].find_first_not_of(' '), 29u) << lines[i];
}

}  // namespace
