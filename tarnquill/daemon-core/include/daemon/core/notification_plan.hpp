#pragma once
// The pure parts of the notification mirror: the action list a desktop notification offers,
// what an invoked action key asks for, the icon cache's file names, the age test of a
// snapshot record and the bounded store of a phone's records. No GTK and no D-Bus here.
#include "proto/messages.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnquill::daemon::notification_plan {

// The flat list of the server's `Notify`: id, label, id, label, ...
struct Actions {
  std::vector<std::string> flat;
  // The phone action offered as the server's inline reply.
  std::optional<int> inline_reply;
};

Actions actions(const proto::v1::Notification& n, bool inline_reply);

// What an `ActionInvoked` key asks for.
struct Invoked {
  enum class Kind { Default, Action, Reply, Nothing };
  Kind kind = Kind::Nothing;
  std::int32_t index = 0;
  bool operator==(const Invoked&) const = default;
};

Invoked parse_action_key(std::string_view key);

// SipHash-1-3 of `bytes` under the 16-byte key.
std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> bytes);

// The icon cache's file name of a PNG: SipHash-1-3 with zero keys over the byte count as 8
// little-endian bytes and then the bytes, as 16 hex digits, and ".png".
std::string icon_file_name(std::string_view png);

// Whether a snapshot record is recent enough to show: posted less than five minutes before
// `now_ms`; a time in the future counts as recent.
bool recent(std::uint64_t posted_at_ms, std::uint64_t now_ms);

// The largest icon shown; a record with a larger one is kept and shown without it.
inline constexpr std::size_t kIconLimit = 1024 * 1024;

// Frees the record's icon bytes when they are over the limit.
void drop_oversized_icon(proto::v1::Notification& n);

// The last record a phone sent for each key, shown or not, at most `limit` of them: storing
// one more forgets the one stored least recently.
class KnownNotifications {
public:
  // Far more than a phone shows at once; with icons at their limit, 200 MiB of them per phone.
  static constexpr std::size_t kLimit = 200;

  explicit KnownNotifications(std::size_t limit = kLimit) : limit_(limit) {}

  const std::unordered_map<std::string, proto::v1::Notification>& records() const { return records_; }
  const proto::v1::Notification* find(const std::string& key) const;
  // Stores the record as the newest under its key; gives the key forgotten to make room.
  std::optional<std::string> put(proto::v1::Notification n);
  void erase(const std::string& key);

private:
  std::size_t limit_;
  std::unordered_map<std::string, proto::v1::Notification> records_;
  // The keys, least recently stored first, and where each one stands.
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> places_;
};

}  // namespace tarnquill::daemon::notification_plan
