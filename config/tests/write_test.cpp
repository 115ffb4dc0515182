/*
 * Pins down the exact text that Config::serialize writes and checks that Config::from_toml reads
 * it back. Two literal documents, one for untouched settings and one with every key changed, fix
 * the layout and key order. A parameterized round trip then demands equal settings and equal
 * bytes. The last two tests cover input that is deliberately not returned as given: broken UTF-8,
 * and a document with unknown, repeated or reordered entries.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

namespace {

using config::Config;

// Compared byte for byte, so changing a default or a blank line fails the test. The devices and
// notifications headers appear even when empty, while bluetooth_audio and link.paired leave no
// trace.
constexpr const char* kDefaultDocument =
    "[devices]\n"
    "\n"
    "[notifications]\n"
    "\n"
    "[video]\n"
    "max_size = 1920\n"
    "bit_rate = 8000000\n"
    "max_fps = 60\n"
    "\n"
    "[link]\n"
    "port = 27190\n"
    "\n"
    "[update]\n"
    "check = true\n"
    "\n"
    "[webcam]\n"
    "front = true\n"
    "height = 720\n"
    "wide = true\n"
    "max_fps = 30\n"
    "mic = true\n"
    "rotation = 0\n"
    "mirror = false\n"
    "\n"
    "[ui]\n"
    "language = \"auto\"\n";

TEST(Serialize, DefaultSettings) { EXPECT_EQ(Config{}.serialize(), kDefaultDocument); }

Config full() {
  Config c;
  // A device left at its defaults still gets its header, with no keys under it.
  c.devices["zeta"] = {};
  // The dots and colon force a quoted table key, whereas R58M and zeta stay bare.
  c.devices["192.168.1.5:5555"] = {"Pixel \"7\"", false};
  c.devices["R58M"] = {std::nullopt, false};
  c.notifications.muted = {"org.b", "org.a"};
  c.video = {0, 4000000, 30};
  c.link.port = 4000;
  // Paired phones keep insertion order, id2 before id1, unlike devices and muted, which come out
  // sorted.
  c.link.paired.push_back({"id2", "Phone", "ab12", "R58M"});
  c.link.paired.push_back({"id1", "Tab\tlet\\", "cd34", std::nullopt});
  c.bluetooth_audio = {"x", "y"};
  c.update.check = false;
  // Filled by position, so swapping two bool fields in the struct would still compile but change
  // what this sets.
  c.webcam = {false, 1080, false, 60, false, 90, true};
  c.ui.language = "en";
  return c;
}

TEST(Serialize, EveryKeyInItsOrder) {
  EXPECT_EQ(full().serialize(),
            "bluetooth_audio = [\"x\", \"y\"]\n"
            "\n"
            "[devices]\n"
            "\n"
            "[devices.\"192.168.1.5:5555\"]\n"
            "name = \"Pixel \\\"7\\\"\"\n"
            "full_mode = false\n"
            "\n"
            "[devices.R58M]\n"
            "full_mode = false\n"
            "\n"
            "[devices.zeta]\n"
            "\n"
            "[notifications]\n"
            "muted = [\"org.a\", \"org.b\"]\n"
            "\n"
            "[video]\n"
            "max_size = 0\n"
            "bit_rate = 4000000\n"
            "max_fps = 30\n"
            "\n"
            "[link]\n"
            "port = 4000\n"
            "\n"
            "[[link.paired]]\n"
            "id = \"id2\"\n"
            "name = \"Phone\"\n"
            "secret_sha256 = \"ab12\"\n"
            "serial = \"R58M\"\n"
            "\n"
            "[[link.paired]]\n"
            "id = \"id1\"\n"
            "name = \"Tab\\tlet\\\\\"\n"
            "secret_sha256 = \"cd34\"\n"
            "\n"
            "[update]\n"
            "check = false\n"
            "\n"
            "[webcam]\n"
            "front = false\n"
            "height = 1080\n"
            "wide = false\n"
            "max_fps = 60\n"
            "mic = false\n"
            "rotation = 90\n"
            "mirror = true\n"
            "\n"
            "[ui]\n"
            "language = \"en\"\n");
}

struct RoundTripCase {
  const char* name;
  Config config;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RoundTripCase.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ReadsBackTheSameSettingsAndBytes) {
  const Config& config = GetParam().config;
  const std::string text = config.serialize();
  auto back = Config::from_toml(text);
  // Stops here on a parse error, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().display() << "\n" << text;
  EXPECT_EQ(*back, config);
  EXPECT_EQ(back->serialize(), text);
}

Config awkward_texts() {
  Config c;
  c.devices[""] = {"", true};
  // The dot must stay part of the key: unquoted, a.b would read as table b inside a.
  c.devices["a.b"] = {"line\nbreak\r\x01\x7f", true};
  c.devices["ключ"] = {"имя «x»", true};
  c.notifications.muted = {"", "'single'", "\"double\""};
  c.ui.language = "";
  return c;
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip,
                         ::testing::Values(RoundTripCase{"Defaults", Config{}}, RoundTripCase{"EveryKey", full()},
                                           RoundTripCase{"AwkwardTexts", awkward_texts()}),
                         [](const auto& info) { return info.param.name; });

TEST(Serialize, BrokenUtf8IsWrittenReadable) {
  Config c;
  // The byte 0xFF never occurs in UTF-8 and comes back as U+FFFD (EF BF BD), so this text cannot
  // be a RoundTrip case.
  c.devices["a"] = {std::string("x\xff" "y"), true};
  auto back = Config::from_toml(c.serialize());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->devices["a"].name, "x\xEF\xBF\xBDy");
}

TEST(Serialize, RewritesAReadDocumentInTheFixedOrder) {
  auto c = Config::from_toml(
      "[webcam]\nmirror = true\nfront = false\nunknown = 1\n[video]\nmax_fps = 1\nmax_size = 2\n"
      "[notifications]\nmuted = [\"b\", \"a\", \"b\"]\n[devices.x]\nfull_mode = true\n");
  ASSERT_TRUE(c);
  const auto text = c->serialize();
  // The second "b" is dropped, and the absent bit_rate is filled in with its default, 8000000.
  EXPECT_NE(text.find("[devices.x]\n\n[notifications]\nmuted = [\"a\", \"b\"]\n\n[video]\n"
                      "max_size = 2\nbit_rate = 8000000\nmax_fps = 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[webcam]\nfront = false\nheight = 720\nwide = true\nmax_fps = 30\nmic = true\n"
                      "rotation = 0\nmirror = true\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  // The input's full_mode = true equals the default, so it is left out; only false is written.
  EXPECT_EQ(text.find("full_mode"), std::string::npos);
}

}  // namespace
