#include "config/config.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using config::Config;

struct ReadCase {
  const char* name;
  const char* document;
  std::function<void(Config&)> expected;  // applied to the defaults
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Reads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reads, GiveTheSettings) {
  auto got = Config::from_toml(GetParam().document);
  ASSERT_TRUE(got) << got.error().display();
  Config want;
  GetParam().expected(want);
  EXPECT_EQ(*got, want) << got->serialize();
}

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
                   c.link.paired.push_back({"i", "n", "s", "x"});
                 }},
        ReadCase{"ValuesAreNotChecked",
                 "bluetooth_audio = [\"hfp\", \"\"]\n[webcam]\nheight = 0\nrotation = 45\n[ui]\nlanguage = \"EN\"\n"
                 "[video]\nmax_size = 4294967295\n[link]\nport = 0\n",
                 [](Config& c) {
                   c.bluetooth_audio = {"hfp", ""};
                   c.webcam.height = 0;
                   c.webcam.rotation = 45;
                   c.ui.language = "EN";
                   c.video.max_size = 4294967295u;
                   c.link.port = 0;
                 }},
        ReadCase{"SectionsAsArrays",
                 "video = [1280, 4000000]\nwebcam = [false, 1080]\nui = [\"ru\"]\ndevices = { p = [\"Pixel\", false] }\n"
                 "link = [1, [[\"i\", \"n\", \"s\"], [\"j\", \"m\", \"t\", \"x\"]]]\n",
                 [](Config& c) {
                   c.video.max_size = 1280;
                   c.video.bit_rate = 4000000;
                   c.webcam.front = false;
                   c.webcam.height = 1080;
                   c.ui.language = "ru";
                   c.devices["p"] = {"Pixel", false};
                   c.link.port = 1;
                   c.link.paired = {{"i", "n", "s", std::nullopt}, {"j", "m", "t", "x"}};
                 }},
        ReadCase{"Toml11InlineTableOverLines", "video = {\n  max_fps = 30,\n}\nui = { language = \"\\e\" }\n",
                 [](Config& c) {
                   c.video.max_fps = 30;
                   c.ui.language = "\x1b";
                 }}),
    [](const auto& info) { return info.param.name; });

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

}  // namespace
