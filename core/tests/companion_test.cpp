/*
 * Checks three companion helpers as plain functions, with no phone or connection involved: taking
 * the quoted data field out of broadcast output, quoting a word for a shell, and comparing stored
 * notifications with a fresh list. The parser runs over a table of replies. The comparison builds
 * its messages with note() and reduces results to their keys, so that membership and order can be
 * checked directly.
 */
#include "core/companion.hpp"

#include <gtest/gtest.h>

namespace {

using core::companion::Notification;

struct DataCase {
  std::string name;
  std::string reply;
  // Nothing means that no complete field was found, which differs from the empty string that
  // data="" gives.
  std::optional<std::string> expected;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class BroadcastData : public testing::TestWithParam<DataCase> {};

TEST_P(BroadcastData, Parses) { EXPECT_EQ(core::companion::parse_broadcast_data(GetParam().reply), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, BroadcastData,
    testing::Values(DataCase{"Value", "Broadcast completed: result=-1, data=\"abc|Pixel\"\n", "abc|Pixel"},
                    DataCase{"NoMarker", "Broadcast completed: result=0\n", std::nullopt},
                    DataCase{"Unclosed", "result=-1, data=\"abc", std::nullopt},
                    DataCase{"FirstOfTwo", "data=\"one\" data=\"two\"", "one"},
                    DataCase{"Empty", "data=\"\"", ""},
                    DataCase{"NoEscapes", "data=\"a\\n\"", "a\\n"}),
    [](const auto& info) { return info.param.name; });

TEST(ShellQuote, Words) {
  EXPECT_EQ(core::companion::shell_quote(""), "''");
  // A single quote cannot stand inside single quotes, so the quoting is closed, the quote escaped
  // and the quoting opened again: ' turns into '\'' and the outer pair goes around that.
  EXPECT_EQ(core::companion::shell_quote("'"), "''\\'''");
  EXPECT_EQ(core::companion::shell_quote("it's $HOME"), "'it'\\''s $HOME'");
}

Notification note(const std::string& key, const std::string& title, bool reply = false) {
  Notification n;
  n.set_key(key);
  n.set_title(title);
  auto* action = n.add_actions();
  action->set_title("Reply");
  action->set_accepts_reply(reply);
  return n;
}

std::vector<std::string> keys(const std::vector<Notification>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.key());
  return out;
}

TEST(UnseenNotifications, ComparesEveryField) {
  const std::unordered_map<std::string, Notification> stored{{"a", note("a", "A")}, {"b", note("b", "B")},
                                                             {"c", note("c", "C")}};
  auto same = core::companion::unseen_notifications(stored, {note("a", "A"), note("b", "B"), note("c", "C")});
  EXPECT_TRUE(same.changed.empty());
  EXPECT_TRUE(same.gone.empty());

  // "new" has no stored entry and "a" differs only in its action's accepts_reply, so both are
  // reported, in the order of the given list. "c" is equal and left out, and "b" is absent from
  // the list and therefore gone.
  auto changed = core::companion::unseen_notifications(stored, {note("new", "N"), note("a", "A", true), note("c", "C")});
  EXPECT_EQ(keys(changed.changed), (std::vector<std::string>{"new", "a"}));
  EXPECT_EQ(changed.gone, std::vector<std::string>{"b"});

  auto empty = core::companion::unseen_notifications(stored, {});
  EXPECT_TRUE(empty.changed.empty());
  // The stored map is unordered, so the keys are sorted before they are compared.
  std::sort(empty.gone.begin(), empty.gone.end());
  EXPECT_EQ(empty.gone, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
