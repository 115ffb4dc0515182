/*
 * Checks how the phone for a session is chosen: a serial that was asked for is used as it stands,
 * and otherwise the settings must know exactly one device. Each row pairs a request with a
 * settings result, and the loop also counts how often the settings were read.
 */
#include "core/session_start.hpp"

#include <gtest/gtest.h>

namespace {

using core::session::choose_device;

// Only the serials matter to the choice, so each device gets default values.
config::Config knowing(std::initializer_list<const char*> serials) {
  config::Config settings;
  for (const char* serial : serials) settings.devices[serial] = {};
  return settings;
}

struct ChooseCase {
  const char* name;
  std::optional<std::string> asked;
  // A result and not a plain config, so that a row can also stand for settings that could not be
  // read.
  base::Result<config::Config, config::Error> settings;
  std::optional<std::string> chosen;  // else the error's text
  std::string error;
};

const config::Error kUnreadable(config::Error::Read{"/home/u/.config/tarnquill/config.toml", "Permission denied"});

TEST(ChooseDevice, AskedSerialElseTheOneKnownPhone) {
  const ChooseCase cases[] = {
      {"asked serial taken as given", "10.0.0.9:5555", knowing({"ABC", "DEF"}), "10.0.0.9:5555", ""},
      {"asked serial, settings unreadable", "ABC", base::unexpected(kUnreadable), "ABC", ""},
      {"one known phone", std::nullopt, knowing({"ABC"}), "ABC", ""},
      {"no known phone", std::nullopt, knowing({}), std::nullopt,
       "no known devices; connect or pair one first (tarnquill connect / pair)"},
      {"several known phones", std::nullopt, knowing({"ABC", "DEF"}), std::nullopt,
       "multiple known devices; pass the serial, e.g. `tarnquill mirror <serial>` (see `tarnquill devices`)"},
      {"settings unreadable", std::nullopt, base::unexpected(kUnreadable), std::nullopt, kUnreadable.display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    auto got = choose_device(c.asked, [&]() {
      ++reads;
      return c.settings;
    });
    // A serial given is never looked up: a broken settings file must not stop it.
    EXPECT_EQ(reads, c.asked ? 0 : 1);
    if (c.chosen) {
      // A failed ASSERT leaves the whole test, so later rows do not run; the trace names the row
      // that stopped it.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.chosen);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // Unreadable settings must keep their causes as well as their text.
      if (!c.settings) {
        EXPECT_EQ(got.error().causes(), kUnreadable.causes());
      }
    }
  }
}

}  // namespace
