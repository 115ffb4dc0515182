/*
 * Checks how TOML text becomes a Config and what is reported when it cannot. Tables of cases feed
 * documents to Config::from_toml: successes are compared with a default Config edited by a lambda,
 * failures by their exact message. Further tests pin the position, quoted line and marker of an
 * error, the limit of 64 key levels and the cutting of long lines. Large documents are built by
 * dotted, repeat and padded, and the expected columns count characters from 1, not bytes.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using config::Config;

// A document that must be read, with the settings it stands for. The expectation edits a default
// Config instead of spelling out a whole one, so a case names just the fields its document
// changes, and the comparison also proves that the other fields kept their defaults.
struct ReadCase {
  const char* name;
  const char* document;
  std::function<void(Config&)> expected;  // applied to the defaults
};

// GoogleTest finds this overload by the parameter's type; without it a failing case would be
// printed as raw bytes instead of by its name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Reads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reads, GiveTheSettings) {
  auto got = Config::from_toml(GetParam().document);
  // This must be an ASSERT: *got below may be read only when there is a value.
  ASSERT_TRUE(got) << got.error().display();
  Config want;
  GetParam().expected(want);
  EXPECT_EQ(*got, want) << got->serialize();
}

// The lambda at the end turns the case's name into the test's suffix, so names must be unique
// within a suite and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reads,
    ::testing::Values(
        ReadCase{"Empty", "", [](Config&) {}},
        ReadCase{"OnlyUnknownKeys", "colour = 3\n[theme]\nx = [1, \"a\"]\n", [](Config&) {}},
        ReadCase{"UnknownKeysAtEveryLevel",
                 "[video]\nmax_fps = 24\nsharp = \"yes\"\n[devices.a]\nname = \"A\"\nwho = 1\n"
                 "[[link.paired]]\nid = \"i\"\nname = \"n\"\nsecret_sha256 = \"s\"\nextra = {}\n",
                 [](Config& c) {
                   c.video.max_fps = 24;
                   c.devices["a"].name = "A";
                   // The values stand in the order id, name, secret_sha256, serial. The unknown
                   // key extra leaves no trace, and an absent serial is nullopt rather than an
                   // empty string.
                   c.link.paired.push_back({"i", "n", "s", std::nullopt});
                 }},
        ReadCase{"VideoWithOnlyMaxFps", "[video]\nmax_fps = 24\n", [](Config& c) { c.video.max_fps = 24; }},
        ReadCase{"DeviceWithoutKeysIsKnown", "[devices.\"192.168.1.5:5555\"]\n",
                 [](Config& c) { c.devices["192.168.1.5:5555"] = {}; }},
        ReadCase{"FullModeTrueByHand", "[devices.x]\nfull_mode = true\n", [](Config& c) { c.devices["x"] = {}; }},
        ReadCase{"MutedCollapses", "[notifications]\nmuted = [\"b\", \"a\", \"b\"]\n",
                 [](Config& c) { c.notifications.muted = {"a", "b"}; }},
        ReadCase{"PairedWithoutSerial", "[[link.paired]]\nid = \"i\"\nsecret_sha256 = \"s\"\nname = \"\"\n",
                 [](Config& c) { c.link.paired.push_back({"i", "", "s", std::nullopt}); }},
        ReadCase{"RepeatedPairedStay",
                 "[link]\npaired = [{id = \"i\", name = \"n\", secret_sha256 = \"s\"}, "
                 "{id = \"i\", name = \"n\", secret_sha256 = \"s\", serial = \"x\"}]\n",
                 [](Config& c) {
                   c.link.paired.push_back({"i", "n", "s", std::nullopt});
                   // Same id, name and secret as the entry before: the reader neither merges nor
                   // drops repeats, and it keeps the order of the document.
                   c.link.paired.push_back({"i", "n", "s", "x"});
                 }},
        ReadCase{"ValuesAreNotChecked",
                 "bluetooth_audio = [\"hfp\", \"\"]\n[webcam]\nheight = 0\nrotation = 45\n[ui]\nlanguage = \"EN\"\n"
                 "[video]\nmax_size = 4294967295\n[link]\nport = 0\n",
                 [](Config& c) {
                   c.bluetooth_audio = {"hfp", ""};
                   c.webcam.height = 0;
                   // Reading checks a value's type and range, not its sense, so a rotation of 45
                   // fits the field and comes through unchanged.
                   c.webcam.rotation = 45;
                   c.ui.language = "EN";
                   // This is 2^32 - 1, the largest value a u32 holds; the U32OutOfRange case below
                   // shows that one more is refused.
                   c.video.max_size = 4294967295u;
                   c.link.port = 0;
                 }},
        ReadCase{"SectionsAsArrays",
                 "video = [1280, 4000000]\nwebcam = [false, 1080]\nui = [\"ru\"]\ndevices = { p = [\"Pixel\", false] }\n"
                 "link = [1, [[\"i\", \"n\", \"s\"], [\"j\", \"m\", \"t\", \"x\"]]]\n",
                 [](Config& c) {
                   // A section written as an array fills its fields by position and leaves the
                   // rest alone: [1280, 4000000] sets max_size, then bit_rate, and max_fps keeps
                   // its default. Reordering the fields would therefore change what such documents
                   // mean.
                   c.video.max_size = 1280;
                   c.video.bit_rate = 4000000;
                   c.webcam.front = false;
                   c.webcam.height = 1080;
                   c.ui.language = "ru";
                   c.devices["p"] = {"Pixel", false};
                   c.link.port = 1;
                   // An entry may stop after three elements, which leaves serial unset; with two,
                   // as in the PairedTooShort case below, it is refused.
                   c.link.paired = {{"i", "n", "s", std::nullopt}, {"j", "m", "t", "x"}};
                 }},
        ReadCase{"Toml11InlineTableOverLines", "video = {\n  max_fps = 30,\n}\nui = { language = \"\\e\" }\n",
                 [](Config& c) {
                   c.video.max_fps = 30;
                   // The document holds a backslash and an e, which the reader turns into the
                   // single character 0x1b. The video table before it also spans lines and ends
                   // with a comma.
                   c.ui.language = "\x1b";
                 }}),
    [](const auto& info) { return info.param.name; });

// A document that must be refused. The message is compared whole but without its position, so
// these cases pin the wording and the choice of fault, while the ParseError tests look at the
// place.
struct FailCase {
  const char* name;
  const char* document;
  const char* message;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class Fails : public ::testing::TestWithParam<FailCase> {};

TEST_P(Fails, WithTheMessage) {
  auto got = Config::from_toml(GetParam().document);
  ASSERT_FALSE(got) << got->serialize();
  EXPECT_EQ(got.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fails,
    ::testing::Values(
        FailCase{"StringForU32", "[video]\nmax_fps = \"60\"\n", "invalid type: string \"60\", expected u32"},
        FailCase{"FloatIsNoInteger", "[video]\nmax_fps = 60.0\n", "invalid type: floating point `60.0`, expected u32"},
        FailCase{"PortOutOfRange", "[link]\nport = 65536\n", "invalid value: integer `65536`, expected u16"},
        FailCase{"NegativeHeight", "[webcam]\nheight = -1\n", "invalid value: integer `-1`, expected u32"},
        FailCase{"U32OutOfRange", "[video]\nbit_rate = 4294967296\n",
                 "invalid value: integer `4294967296`, expected u32"},
        FailCase{"IntegerForFlag", "[update]\ncheck = 1\n", "invalid type: integer `1`, expected a boolean"},
        FailCase{"BooleanForText", "[ui]\nlanguage = true\n", "invalid type: boolean `true`, expected a string"},
        FailCase{"NumberInMuted", "[notifications]\nmuted = [\"a\", 2]\n", "invalid type: integer `2`, expected a string"},
        FailCase{"TableForMuted", "[notifications.muted]\n", "invalid type: map, expected a sequence"},
        FailCase{"DevicesAsArray", "devices = []\n", "invalid type: sequence, expected a map"},
        FailCase{"DeviceAsText", "[devices]\nx = \"y\"\n", "invalid type: string \"y\", expected struct DeviceConfig"},
        FailCase{"SectionAsNumber", "video = 5\n", "invalid type: integer `5`, expected struct VideoConfig"},
        FailCase{"DateForNumber", "[webcam]\nmax_fps = 1979-05-27\n", "invalid type: map, expected u32"},
        FailCase{"NameMissing", "[[link.paired]]\nid = \"i\"\nsecret_sha256 = \"s\"\n", "missing field `name`"},
        FailCase{"FirstMissingNamed", "[[link.paired]]\nserial = \"x\"\n", "missing field `id`"},
        FailCase{"SerialNotText", "[[link.paired]]\nid = \"i\"\nname = \"n\"\nsecret_sha256 = \"s\"\nserial = 5\n",
                 "invalid type: integer `5`, expected a string"},
        FailCase{"PairedTooShort", "[link]\npaired = [[\"i\", \"n\"]]\n",
                 "invalid length 2, expected struct LinkPaired with 4 elements"},
        FailCase{"FirstFaultInDocumentOrder", "[webcam]\nmirror = 1\nfront = \"no\"\n",
                 "invalid type: integer `1`, expected a boolean"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseError, ShowsPositionLineAndMarker) {
  auto got = Config::from_toml("[video]\nmax_fps = \"60\"\n");
  ASSERT_FALSE(got);
  // The column counts from 1: max_fps takes 1 to 7, then come a space, the equals sign and another
  // space, so the value starts at 11. Four carets cover "60" with its quotes, and the bars line up
  // because the gutter is as wide as the line number plus one space.
  EXPECT_EQ(got.error().display(),
            "TOML parse error at line 2, column 11\n"
            "  |\n"
            "2 | max_fps = \"60\"\n"
            "  |           ^^^^\n"
            "invalid type: string \"60\", expected u32");
}

TEST(ParseError, SyntaxErrorsFailTheWholeRead) {
  auto got = Config::from_toml("[video]\nmax_fps = 30\n[video\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().line(), 3u);
  EXPECT_TRUE(got.error().display().starts_with("TOML parse error at line 3, column "));
}

TEST(ParseError, HeaderKeysThatCannotStartAKeyAreSyntaxErrors) {
  // A slash, an equals sign and a comment sign each stand where a key part should begin, in plain
  // and array headers and after a dot.
  for (const char* text : {"[/video]\n", "[[/link.paired]]\n", "[ =video]\n", "[video.#]\n"}) {
    auto got = Config::from_toml(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().line(), 1u) << text;
  }
}

// Accented Latin and Cyrillic letters where white space may stand; the parser's own white space
// test once reached undefined behaviour on them.
TEST(ParseError, NonAsciiLettersOutsideStringsAreSyntaxErrors) {
  // The letters stand as a bare value, after a number, right at the end of the input and after a
  // header. The text 0˙ has no line break, so the parser meets the letter as the last thing in the
  // document.
  for (const char* text : {"[devices.x]\nname = Пиксель\n", "[video]\nmax_fps = 60 é\n", "0˙", "[ui] ё\n"}) {
    auto got = Config::from_toml(text);
    EXPECT_FALSE(got) << text;
  }
}

// `count` parts `p` joined by dots.
std::string dotted(std::size_t count, std::string_view part = "a") {
  // The first part goes in before the loop, so a count of 0 gives one part just as 1 does.
  // One-letter parts give 2 * count - 1 characters: dotted(3) is "a.a.a", 5 long.
  std::string out(part);
  for (std::size_t i = 1; i < count; ++i) out += "." + std::string(part);
  return out;
}

std::string repeat(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

struct DepthCase {
  const char* name;
  std::string document;
  std::size_t line;    // of the part beyond the limit; 0: the document reads
  std::size_t column;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class KeyDepth : public ::testing::TestWithParam<DepthCase> {};

// The limit counts the whole path of a key: header parts, the key's own parts and the inline
// tables around it. Under [x.y] a key of 62 parts makes 64 and passes, while one of 63 makes 65
// and is refused at its last part, column 1 + 62 * 2 = 125. Arrays add nothing to the count.
TEST_P(KeyDepth, IsRefusedBeforeTheReaderRecurses) {
  const auto& c = GetParam();
  auto got = Config::from_toml(c.document);
  if (c.line == 0) {
    ASSERT_TRUE(got) << got.error().display();
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "key nested deeper than 64 levels");
  EXPECT_EQ(got.error().line(), c.line);
  // Quotes and spaces take up columns but no levels. In the SpacedAndQuotedParts case the first
  // two parts and their dots fill 10 characters, so part 3 starts at 11 and part 65 at 11 + 62 *
  // 4, where é counts as one character.
  EXPECT_EQ(got.error().column(), c.column);
}

// Part 65 of a key of one-letter parts starting at column 1 is at column 129.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyDepth,
    ::testing::Values(
        DepthCase{"Header", "[" + dotted(20000) + "]\n", 1, 130},
        DepthCase{"ArrayHeader", "[video]\n[[" + dotted(20000) + "]]\n", 2, 131},
        DepthCase{"DottedKey", dotted(20000) + " = 1\n", 1, 129},
        DepthCase{"SpacedAndQuotedParts", "\"a\" . 'b'." + dotted(63, "\"é\"") + " = 1\n", 1, 11 + 62 * 4},
        DepthCase{"KeyUnderHeader", "[x.y]\n" + dotted(62) + " = 1\n" + dotted(63) + " = 1\n", 3, 125},
        DepthCase{"KeyUnderArrayHeader", "[[x.y]]\n" + dotted(63) + " = 1\n", 2, 125},
        DepthCase{"InlineTable", "v = { " + dotted(100) + " = 1 }\n", 1, 7 + 126},
        DepthCase{"NestedInlineTables", "a = " + repeat("{b = ", 20000) + "1" + std::string(20000, '}') + "\n", 1,
                  6 + 63 * 5},
        DepthCase{"InlineTablesInArrays", "a = " + repeat("[{b = ", 20000) + "1" + repeat("}]", 20000) + "\n", 1,
                  7 + 63 * 6},
        DepthCase{"InlineTableOverLines", "v = {\n  x = 1, # {\n  " + dotted(70) + " = 1,\n}\n", 3, 3 + 126},
        DepthCase{"SixtyFourParts", "[" + dotted(63) + "]\nb = 1\n", 0, 0},
        DepthCase{"DotsInStringsAndComments",
                  "[" + dotted(63) + "]\n"
                  "s = \"" + dotted(100) + "\\\"" + dotted(100) + "\" # [" + dotted(100) + "]\n"
                  "t = '" + dotted(100) + "\\'\n"
                  "u = \"\"\"\n[" + dotted(100) + "]\\\"\"\"\n" + dotted(100) + " = 1\"\"\"\"\n"
                  "w = '''\n" + dotted(100) + " = 1\n'''''\n"
                  "\"" + dotted(100) + "\" = [1979-05-27 07:32:00Z, {}, [\"]" + dotted(100) + "\"], 'a.b', +inf]\n",
                  0, 0},
        DepthCase{"DeepArraysAreLeftToTheReader", "a = " + std::string(200, '[') + "{b = 1}" + std::string(200, ']') + "\n",
                  0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(KeyDepth, ValuesNestedTooDeepAreRefusedByTheReader) {
  // One document closes its 20000 brackets and the other leaves 40000 open, so the refusal must
  // not depend on reaching the end of the value. The key limit does not see plain arrays; here the
  // reader's own depth limit has to answer.
  for (const auto& document : {"a = " + std::string(20000, '[') + std::string(20000, ']') + "\n",
                               "a = " + repeat("[[", 20000) + "\n"}) {
    auto got = Config::from_toml(document);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().find("exceeded maximum nested value depth") != std::string::npos)
        << got.error().message();
  }
}

// A long line is shown as 200 characters around the fault, "…" standing for what is cut.
struct CutCase {
  const char* name;
  std::string document;
  std::size_t line;
  std::size_t column;
  // May begin or end with "…" where the line was cut; each such mark takes one character and moves
  // the marker along.
  std::string shown;  // the line as quoted
  std::size_t indent;  // of the marker, in characters after the gutter's bar
  std::size_t marks;
  std::string message;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class LongLine : public ::testing::TestWithParam<CutCase> {};

TEST_P(LongLine, IsCutAroundTheFault) {
  const auto& c = GetParam();
  auto got = Config::from_toml(c.document);
  ASSERT_FALSE(got);
  const std::string number = std::to_string(c.line);
  // One space wider than the line number, so the bar stands under the one in the quoted line,
  // whatever the number of digits.
  const std::string gutter(number.size() + 1, ' ');
  EXPECT_EQ(got.error().display(),
            "TOML parse error at line " + number + ", column " + std::to_string(c.column) + "\n" + gutter + "|\n" +
                number + " | " + c.shown + "\n" + gutter + "|" + std::string(c.indent, ' ') +
                std::string(c.marks, '^') + "\n" + c.message);
}

// `video = { pad = "` is 17 characters; with a 1000-character pad "60" starts at column 1031.
std::string padded(std::string_view fill, std::size_t tail) {
  std::string line = "video = { pad = \"" + repeat(fill, 1000) + "\", max_fps = \"60\"";
  // A tail of 0 leaves the key out altogether, and the line then ends 6 characters after the fault
  // starts, with "60" and the closing brace.
  if (tail > 0) line += ", tail = \"" + repeat(fill, tail) + "\"";
  return line + " }";
}

const std::string kSixty = "invalid type: string \"60\", expected u32";

// In the middle of a line the window holds 100 characters before the fault and 100 from it on: 87
// of padding and 13 of `", max_fps = ` come first, so the marker's indent is 1 for the space, 1
// for "…" and 100, which makes 102. Near an end the window shifts to stay 200 wide: a line of 1036
// characters shows 837 to 1036. A marker running past the cut is shortened with the line, as in
// FaultNearTheStart, where the closing quote is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongLine,
    ::testing::Values(
        CutCase{"TwoHundredIsWhole", "[video]\nmax_fps = \"" + std::string(188, 'a') + "\"\n", 2, 11,
                "max_fps = \"" + std::string(188, 'a') + "\"", 11, 190,
                "invalid type: string \"" + std::string(188, 'a') + "\", expected u32"},
        CutCase{"FaultNearTheStart", "[video]\nmax_fps = \"" + std::string(189, 'a') + "\"\n", 2, 11,
                "max_fps = \"" + std::string(189, 'a') + "…", 11, 190,
                "invalid type: string \"" + std::string(189, 'a') + "\", expected u32"},
        CutCase{"FaultInTheMiddle", padded("x", 1000) + "\n", 1, 1031,
                "…" + std::string(87, 'x') + "\", max_fps = \"60\", tail = \"" + std::string(86, 'x') + "…", 102, 4,
                kSixty},
        CutCase{"CutOnCharacters", "\n" + padded("é", 1000) + "\n", 2, 1031,
                "…" + repeat("é", 87) + "\", max_fps = \"60\", tail = \"" + repeat("é", 86) + "…", 102, 4, kSixty},
        CutCase{"FaultNearTheEnd", padded("x", 0) + "\n", 1, 1031,
                "…" + std::string(181, 'x') + "\", max_fps = \"60\" }", 1 + 1031 - 836, 4, kSixty},
        CutCase{"HugeLine", "video = { pad = \"" + std::string(1 << 20, 'x') + "\", max_fps = \"60\" }", 1,
                17 + (1 << 20) + 14, "…" + std::string(181, 'x') + "\", max_fps = \"60\" }", 196, 4, kSixty},
        CutCase{"DeepHeader", "[" + dotted(20000) + "]\n", 1, 130, "…" + repeat("a.", 100) + "…", 102, 1,
                "key nested deeper than 64 levels"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
