/*
 * Parses replies to shell broadcasts, quotes values for shell commands, and works out how a new
 * notification snapshot differs from a stored set. The functions keep no state and do no I/O.
 */
#include "core/companion.hpp"

#include <unordered_set>

namespace core::companion {

// Takes the text up to the next double quote: `data="ok"` gives ok, and `data=""` gives an empty
// string rather than nullopt.
std::optional<std::string> parse_broadcast_data(std::string_view reply) {
  constexpr std::string_view marker = "data=\"";
  const std::size_t start = reply.find(marker);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = reply.substr(start + marker.size());
  const std::size_t end = rest.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, end));
}

// Splits at the first bar: "a|b|c" gives "a" and "b|c". An empty first part is refused, while "a|"
// is accepted with an empty second part.
std::optional<PhoneIdentity> parse_identity(std::string_view data) {
  const auto bar = data.find('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  return PhoneIdentity{std::string(data.substr(0, bar)), std::string(data.substr(bar + 1))};
}

// Inside single quotes only the quote itself is special to the shell, so it closes, adds an
// escaped quote and reopens: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

bool same_notification(const Notification& a, const Notification& b) {
  if (a.key() != b.key() || a.package() != b.package() || a.app_name() != b.app_name() || a.title() != b.title() ||
      a.text() != b.text() || a.icon_png() != b.icon_png() || a.posted_at_ms() != b.posted_at_ms() ||
      a.category() != b.category() || a.actions_size() != b.actions_size()) {
    return false;
  }
  // The sizes are known to be equal by now, so one index fits both lists.
  for (int i = 0; i < a.actions_size(); ++i) {
    const auto& x = a.actions(i);
    const auto& y = b.actions(i);
    if (x.title() != y.title() || x.accepts_reply() != y.accepts_reply() || x.opens_app() != y.opens_app()) {
      return false;
    }
  }
  return true;
}

Unseen unseen_notifications(const std::unordered_map<std::string, Notification>& stored,
                            std::vector<Notification> snapshot) {
  Unseen out;
  std::unordered_set<std::string> present;
  // Keys are collected first, because the last loop moves notifications out of `snapshot`.
  for (const auto& n : snapshot) present.insert(n.key());
  for (const auto& [key, n] : stored) {
    if (!present.contains(key)) out.gone.push_back(key);
  }
  for (auto& n : snapshot) {
    const auto known = stored.find(n.key());
    if (known != stored.end() && same_notification(known->second, n)) continue;
    out.changed.push_back(std::move(n));
  }
  return out;
}

}  // namespace core::companion
