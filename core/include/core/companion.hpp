#pragma once
// Small pure helpers for talking to the companion app over adb and for its notifications.
#include "proto/messages.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::companion {

using Notification = proto::v1::Notification;

// The value after the first `data="` of an `am broadcast` reply, up to the next double quote.
std::optional<std::string> parse_broadcast_data(std::string_view reply);

struct PhoneIdentity {
  std::string id;
  std::string name;
  bool operator==(const PhoneIdentity&) const = default;
};

// "id|name": the name is everything after the first "|" and may be empty; no "|" or an empty
// id means the companion has no link support.
std::optional<PhoneIdentity> parse_identity(std::string_view data);

// One shell word with no expansion: single quotes around, each ' written as '\''.
std::string shell_quote(std::string_view value);

// Field by field, every action included.
bool same_notification(const Notification& a, const Notification& b);

struct Unseen {
  // Snapshot records that are new or changed, in snapshot order.
  std::vector<Notification> changed;
  // Stored keys the snapshot no longer holds.
  std::vector<std::string> gone;
};

Unseen unseen_notifications(const std::unordered_map<std::string, Notification>& stored,
                            std::vector<Notification> snapshot);

}  // namespace core::companion
