/*
 * Checks the edits a Config takes in memory, with nothing loaded or saved: remembering a device,
 * adding a paired record, giving a serial to a record, and turning webcam settings into a mode.
 * The pairing tests build lists with rec, run the edit and reduce the result with ids, so that
 * both the remaining records and their order are compared. Serial changes and webcam modes are
 * driven by tables of cases.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

namespace {

using config::Config;
using config::LinkConfig;
using config::LinkPaired;

// remember_device returns true when it adds the serial and false when the serial is known, even if
// the name changes. Passing no name keeps the old one, and full_mode survives a rename.
TEST(RememberDevice, AddsNewAndRenamesKnown) {
  Config c;
  EXPECT_TRUE(c.remember_device("s1", std::nullopt));
  EXPECT_EQ(c.devices["s1"], config::DeviceConfig{});
  c.devices["s1"].full_mode = false;
  EXPECT_FALSE(c.remember_device("s1", "Pixel"));
  EXPECT_EQ(c.devices["s1"], (config::DeviceConfig{"Pixel", false}));
  EXPECT_FALSE(c.remember_device("s1", std::nullopt));
  EXPECT_EQ(c.devices["s1"].name, "Pixel");
  EXPECT_TRUE(c.serialize().find("[devices.s1]\nname = \"Pixel\"\nfull_mode = false\n") != std::string::npos);
}

LinkPaired rec(std::string id, std::optional<std::string> serial) { return {std::move(id), "n", "s", std::move(serial)}; }

std::vector<std::pair<std::string, std::optional<std::string>>> ids(const LinkConfig& l) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& p : l.paired) out.emplace_back(p.id, p.serial);
  return out;
}

using Ids = std::vector<std::pair<std::string, std::optional<std::string>>>;

// An added record goes last, and older ones with its id or its serial are dropped: a without a
// serial replaces (a, S), then d with T pushes out c.
TEST(AddPaired, ReplacesSameIdAndSameSerial) {
  LinkConfig l;
  l.paired = {rec("a", "S"), rec("b", std::nullopt), rec("c", "T")};
  l.add_paired(rec("a", std::nullopt));
  EXPECT_EQ(ids(l), (Ids{{"b", std::nullopt}, {"c", "T"}, {"a", std::nullopt}}));
  l.add_paired(rec("d", "T"));
  EXPECT_EQ(ids(l), (Ids{{"b", std::nullopt}, {"a", std::nullopt}, {"d", "T"}}));
}

// Two records without a serial, be it empty or absent, do not count as sharing one, so all three
// stay.
TEST(AddPaired, EmptySerialsNeverCollide) {
  LinkConfig l;
  l.add_paired(rec("a", ""));
  l.add_paired(rec("b", ""));
  l.add_paired(rec("c", std::nullopt));
  EXPECT_EQ(ids(l), (Ids{{"a", ""}, {"b", ""}, {"c", std::nullopt}}));
}

struct SerialCase {
  const char* name;
  Ids before;
  const char* id;
  std::optional<std::string> serial;
  bool changed;
  Ids after;
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class SetPairedSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SetPairedSerial, Cases) {
  const auto& p = GetParam();
  LinkConfig l;
  for (const auto& [id, serial] : p.before) l.paired.push_back(rec(id, serial));
  EXPECT_EQ(l.set_paired_serial(p.id, p.serial), p.changed);
  EXPECT_EQ(ids(l), p.after);
}

// A missing or empty serial changes nothing. Otherwise other holders of the serial are removed,
// even when the id is unknown and no record receives it. The result tells whether the list
// changed: in AlreadyHeldButTakenFromOther a holds S from the start, yet dropping b makes it true.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetPairedSerial,
    ::testing::Values(
        SerialCase{"NoSerial", {{"a", "X"}}, "a", std::nullopt, false, {{"a", "X"}}},
        SerialCase{"EmptySerial", {{"a", "X"}}, "a", "", false, {{"a", "X"}}},
        SerialCase{"Sets", {{"a", std::nullopt}}, "a", "S", true, {{"a", "S"}}},
        SerialCase{"ReplacesOther", {{"a", "X"}}, "a", "S", true, {{"a", "S"}}},
        SerialCase{"AlreadyHeld", {{"a", "S"}, {"b", "T"}}, "a", "S", false, {{"a", "S"}, {"b", "T"}}},
        SerialCase{"AlreadyHeldButTakenFromOther", {{"b", "S"}, {"a", "S"}}, "a", "S", true, {{"a", "S"}}},
        SerialCase{"UnknownIdDropsHolders", {{"b", "S"}, {"c", "T"}}, "a", "S", true, {{"c", "T"}}},
        SerialCase{"UnknownIdNothingHeld", {{"b", "T"}}, "a", "S", false, {{"b", "T"}}},
        SerialCase{"FirstEntryOfTheIdOnly", {{"a", std::nullopt}, {"a", std::nullopt}}, "a", "S", true,
                   {{"a", "S"}, {"a", std::nullopt}}}),
    [](const auto& info) { return info.param.name; });

struct ModeCase {
  std::uint32_t height;
  bool wide;
  std::uint32_t fps;
  config::WebcamMode mode;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << "height " << c.height << (c.wide ? " wide" : " narrow") << " fps " << c.fps;
}

class WebcamMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(WebcamMode, Snaps) {
  config::WebcamConfig w;
  w.height = GetParam().height;
  w.wide = GetParam().wide;
  w.max_fps = GetParam().fps;
  EXPECT_EQ(w.mode(), GetParam().mode);
}

// Height goes up to the next of 480, 720 and 1080, so 481 gives 720, and 5000 ends at 1080. The
// frame rate does the same over 15, 30 and 60. With wide set, height 720 gets width 1280,
// otherwise 960. The rate 4000000000 fits only an unsigned 32-bit integer, so it would expose a
// signed conversion.
INSTANTIATE_TEST_SUITE_P(Cases, WebcamMode,
                         ::testing::Values(ModeCase{0, true, 0, {854, 480, 15}}, ModeCase{480, false, 15, {640, 480, 15}},
                                           ModeCase{481, true, 16, {1280, 720, 30}},
                                           ModeCase{720, false, 30, {960, 720, 30}},
                                           ModeCase{721, true, 31, {1920, 1080, 60}},
                                           ModeCase{5000, false, 4000000000u, {1440, 1080, 60}}));

}  // namespace
