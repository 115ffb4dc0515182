/*
 * Checks the wording of each reconnect status and which lines are printed when one status map
 * follows another. watch_lines takes the map before, the map now and the phones' names, and gives
 * a line only for a phone that is new or whose status differs.
 */
#include "commands/watch_lines.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarnquill::main;
using adb_client::DeviceState;
using adb_client::Transport;
using discovery::supervisor::ReconnectStatus;

struct TextCase {
  ReconnectStatus status;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.text; }

class StatusText : public testing::TestWithParam<TextCase> {};

TEST_P(StatusText, NamesEachStatus) { EXPECT_EQ(status_text(GetParam().status), GetParam().text); }

// The detail carried by NoPermissions is left out of the text, while the word carried by Other is
// shown as it is.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusText,
    testing::Values(TextCase{{ReconnectStatus::Online{Transport::Tcp}}, "online (tcp)"},
                    TextCase{{ReconnectStatus::Online{Transport::Mdns}}, "online (mdns)"},
                    TextCase{{ReconnectStatus::Connecting{}}, "connecting\u2026"},
                    TextCase{{ReconnectStatus::Unseen{}},
                             "unavailable \u2014 wireless debugging off, other network, or phone asleep"},
                    TextCase{{ReconnectStatus::Adb{{DeviceState::Unauthorized{}}}}, "not ready: unauthorized"},
                    TextCase{{ReconnectStatus::Adb{{DeviceState::NoPermissions{"(plugdev)"}}}},
                             "not ready: no permissions"},
                    TextCase{{ReconnectStatus::Adb{{DeviceState::Other{"host"}}}}, "not ready: host"}));

TEST(WatchLines, PrintsNewAndChangedPhonesInSerialOrder) {
  const ReconnectStatus online{ReconnectStatus::Online{Transport::Tcp}};
  const ReconnectStatus connecting{ReconnectStatus::Connecting{}};
  std::map<std::string, std::string> names{{"A1", "Kitchen tablet with a very long name"}, {"B2", "Pixel"}};
  // B2 is written first, but the map sorts by serial, so A1's line comes first. A name longer than
  // its column is kept whole and followed by one space.
  discovery::supervisor::StatusMap first{{"B2", connecting}, {"A1", connecting}};
  EXPECT_EQ(watch_lines({}, first, names),
            "Kitchen tablet with a very long name connecting\u2026\n"
            "Pixel                    connecting\u2026\n");
  // A1 has not changed and gives no line, B2 has a new status, and C3 is new. C3 has no entry in
  // names, so its serial stands in.
  discovery::supervisor::StatusMap second{{"A1", connecting}, {"B2", online}, {"C3", connecting}};
  EXPECT_EQ(watch_lines(first, second, names),
            "Pixel                    online (tcp)\n"
            "C3                       connecting\u2026\n");
  EXPECT_EQ(watch_lines(second, second, names), "");
  // Both statuses are Adb with an Other state and differ only in the word inside, so the
  // comparison has to reach that far.
  discovery::supervisor::StatusMap other_words{{"B2", {ReconnectStatus::Adb{{DeviceState::Other{"x"}}}}}};
  discovery::supervisor::StatusMap next_words{{"B2", {ReconnectStatus::Adb{{DeviceState::Other{"y"}}}}}};
  EXPECT_EQ(watch_lines(other_words, next_words, names), "Pixel                    not ready: y\n");
}

}  // namespace
