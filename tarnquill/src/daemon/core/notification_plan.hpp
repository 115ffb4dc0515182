#pragma once
// The pure parts of the notification mirror: the action list a desktop notification offers,
// what an invoked action key asks for, the icon cache's file names and the age test of a
// snapshot record. No GTK and no D-Bus here.
#include "proto/messages.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace tarnquill::daemon::notification_plan
