// The pure parts of the notification mirror: the icon cache's hash against reference vectors,
// the actions offered, the action keys, the age of snapshot records, the icon limit and the
// bounded store of a phone's records.
#include "daemon/core/notification_plan.hpp"

#include "config/i18n.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace tarnquill::daemon::notification_plan {
namespace {

// The bytes run 00, 01, 02 and so on, and would start again at 00 after 256.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

TEST(NotificationPlan, SipHash13MatchesTheReferenceVectors) {
  // Key 00..0f, message 00..(n-1); the published SipHash-1-3 outputs as little-endian bytes.
  std::array<std::uint8_t, 16> key{};
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  // The lengths sit around the 8-byte words the hash reads: 7 is a tail alone, 8 a full word with
  // an empty tail, 15 a word and seven bytes, 63 seven words and seven bytes.
  const std::vector<std::pair<std::size_t, std::uint64_t>> vectors = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {15, 0xd320d86d2a519956ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (const auto& [n, expected] : vectors) {
    EXPECT_EQ(siphash13(key, counting(n)), expected) << "length " << n;
  }
}

TEST(NotificationPlan, IconFileNamesHashTheLengthThenTheBytes) {
  // Computed apart, by a reference SipHash-1-3 with zero keys over the 8-byte little-endian
  // length followed by the bytes.
  std::string many;
  for (int i = 0; i < 3; ++i) {
    // 768 bytes with each byte value three times. The length needs more than one byte, and values
    // from 128 up show whether a signed char spoils the hash.
    for (int b = 0; b < 256; ++b) many.push_back(static_cast<char>(b));
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "86b322c8dde2bcc0.png"},
      {"x", "52622147992ab4ac.png"},
      {many, "fbf3cb08b6532f64.png"},
  };
  for (const auto& [png, name] : cases) EXPECT_EQ(icon_file_name(png), name) << png.size() << " bytes";
}

// Builds the actions in the given order, which matters because their keys carry the position.
proto::v1::Notification with_actions(std::initializer_list<std::pair<const char*, bool>> actions) {
  proto::v1::Notification n;
  for (const auto& [title, reply] : actions) {
    auto* a = n.add_actions();
    a->set_title(title);
    a->set_accepts_reply(reply);
  }
  return n;
}

TEST(NotificationPlan, ActionsOfferTheFirstReplyInlineOnlyWhereTheServerCan) {
  config::i18n::set_language("ru", std::nullopt);
  // Two actions take a reply, so the test can tell the first, which may go inline, from the later
  // one.
  const auto n = with_actions({{"Mark read", false}, {"Reply", true}, {"Reply all", true}});
  struct Case {
    bool inline_reply;
    std::vector<std::string> flat;
    std::optional<int> inline_index;
  };
  // The flat list alternates key and title. The digit is the place in the notification: "Reply
  // all" is third and gets "r2". The key "inline-reply" has no room for a place, so the index 1 is
  // returned beside the list; without inline replies the same action is a plain "r1".
  const std::vector<Case> cases = {
      {true, {"default", "Открыть", "a0", "Mark read", "inline-reply", "Reply", "r2", "Reply all"}, 1},
      {false, {"default", "Открыть", "a0", "Mark read", "r1", "Reply", "r2", "Reply all"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = actions(n, c.inline_reply);
    EXPECT_EQ(got.flat, c.flat) << c.inline_reply;
    EXPECT_EQ(got.inline_reply, c.inline_index) << c.inline_reply;
  }
  EXPECT_EQ(actions(proto::v1::Notification(), true).flat, (std::vector<std::string>{"default", "Открыть"}));
}

TEST(NotificationPlan, ActionKeys) {
  using K = Invoked::Kind;
  // A letter and a whole 32-bit number, nothing after it: "a2x" fails, and so does 2147483648, one
  // above the maximum, while -2147483648 just fits. One plus sign is allowed, but "a+-1" is not.
  // "inline-reply" gives no action here, as its index is not in the key.
  const std::vector<std::pair<std::string, Invoked>> cases = {
      {"default", {K::Default, -1}},  {"a2", {K::Action, 2}},     {"a-1", {K::Action, -1}},
      {"a+3", {K::Action, 3}},        {"r1", {K::Reply, 1}},      {"r0", {K::Reply, 0}},
      {"ax", {}},                     {"a", {}},                  {"a+-1", {}},
      {"a2x", {}},                    {"a 2", {}},                {"a2147483648", {}},
      {"r", {}},                      {"inline-reply", {}},       {"Default", {}},
      {"", {}},                       {"a-2147483648", {K::Action, -2147483648}},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(parse_action_key(key), expected) << key;
}

TEST(NotificationPlan, SnapshotRecordsAreRecentForFiveMinutes) {
  const std::uint64_t now = 1'700'000'000'000ULL;
  // The limit of 300,000 ms is exclusive: a record that old is out, one a millisecond younger is
  // in. The last case lies ahead of the clock and counts as recent; the times are unsigned, so a
  // bare now - posted would wrap to a huge age.
  const std::vector<std::pair<std::uint64_t, bool>> cases = {
      {now - 600'000, false}, {now - 300'000, false}, {now - 299'999, true},
      {now - 60'000, true},   {now, true},            {now + 60'000, true},
  };
  for (const auto& [posted, expected] : cases) EXPECT_EQ(recent(posted, now), expected) << now - posted;
}

// The icon is filler of the wanted size, not a picture; by default there is none.
proto::v1::Notification record(const std::string& key, const std::string& title, std::size_t icon_bytes = 0) {
  proto::v1::Notification n;
  n.set_key(key);
  n.set_title(title);
  n.set_icon_png(std::string(icon_bytes, 'p'));
  return n;
}

TEST(NotificationPlan, IconsOverTheLimitAreDroppedAndTheirBytesFreed) {
  // The limit itself is still allowed, one byte more is not.
  const std::vector<std::pair<std::size_t, bool>> cases = {
      {0, true}, {100, true}, {kIconLimit, true}, {kIconLimit + 1, false}, {8 * kIconLimit, false}};
  for (const auto& [size, kept] : cases) {
    auto n = record("k", "title", size);
    drop_oversized_icon(n);
    EXPECT_EQ(n.icon_png().size(), kept ? size : 0) << size;
    if (!kept) {
      // A size of zero is not enough, since a cleared string may keep its buffer; the capacity
      // shows that the memory was given back.
      EXPECT_LT(n.icon_png().capacity(), 64U) << size;
    }
    EXPECT_EQ(n.title(), "title") << size;
  }
}

// Sorted, so the checks don't depend on the order in which the store holds its records.
std::vector<std::string> keys(const KnownNotifications& known) {
  std::vector<std::string> out;
  for (const auto& [key, n] : known.records()) out.push_back(key);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NotificationPlan, KnownNotificationsForgetTheLeastRecentlyStoredFirst) {
  KnownNotifications known(3);
  for (const char* key : {"a", "b", "c"}) EXPECT_EQ(known.put(record(key, "1")), std::nullopt) << key;
  // An update is no new key: nothing goes, and "a" becomes the newest.
  EXPECT_EQ(known.put(record("a", "2")), std::nullopt);
  ASSERT_NE(known.find("a"), nullptr);
  EXPECT_EQ(known.find("a")->title(), "2");
  // put returns the key it had to drop. After the update of "a" the order from oldest is b, c, a,
  // so "d" pushes out "b".
  EXPECT_EQ(known.put(record("d", "1")), "b");
  EXPECT_EQ(keys(known), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(known.find("b"), nullptr);
  // Erased by hand leaves room.
  known.erase("c");
  // Erasing an unknown key must do nothing.
  known.erase("missing");
  EXPECT_EQ(known.put(record("e", "1")), std::nullopt);
  // With "c" erased, a, d and e fill the three places, so "f" drops "a" and then "g" drops "d".
  EXPECT_EQ(known.put(record("f", "1")), "a");
  EXPECT_EQ(known.put(record("g", "1")), "d");
  EXPECT_EQ(keys(known), (std::vector<std::string>{"e", "f", "g"}));

  // A snapshot of more than fit keeps its last records.
  KnownNotifications phone;
  // Five more than fit: k0 to k4 are dropped in turn, and k5 is the oldest left.
  for (std::size_t i = 0; i < KnownNotifications::kLimit + 5; ++i) phone.put(record("k" + std::to_string(i), ""));
  EXPECT_EQ(phone.records().size(), KnownNotifications::kLimit);
  EXPECT_EQ(phone.find("k4"), nullptr);
  EXPECT_NE(phone.find("k5"), nullptr);
}

}  // namespace
}  // namespace tarnquill::daemon::notification_plan
