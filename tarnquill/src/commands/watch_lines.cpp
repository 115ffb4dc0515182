/*
 * Turns two successive status maps into the lines that tell what changed. watch_lines walks the
 * current map, skips a serial whose status equals the previous one and words the others through
 * status_text. A serial that is gone from the current map gets no line.
 */
#include "commands/watch_lines.hpp"

#include "base/text.hpp"
#include "commands/devices_table.hpp"

#include <cctype>

namespace tarnquill::main {

std::string status_text(const discovery::supervisor::ReconnectStatus& status) {
  using S = discovery::supervisor::ReconnectStatus;
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S::Online>) {
          std::string word(adb_client::debug_text(s.transport));
          for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          return "online (" + word + ")";
        } else if constexpr (std::is_same_v<T, S::Connecting>) {
          return "connecting\u2026";
        } else if constexpr (std::is_same_v<T, S::Unseen>) {
          return "unavailable \u2014 wireless debugging off, other network, or phone asleep";
        } else {
          return "not ready: " + base::printable(state_word(s.state));
        }
      },
      status.value);
}

std::string watch_lines(const discovery::supervisor::StatusMap& previous, const discovery::supervisor::StatusMap& current,
                        const std::map<std::string, std::string>& names) {
  std::string out;
  for (const auto& [serial, status] : current) {
    auto before = previous.find(serial);
    if (before != previous.end() && before->second == status) continue;
    auto name = names.find(serial);
    std::string shown = base::printable(name != names.end() ? name->second : serial);
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes, which have the form
    // 10xxxxxx. "Zoë" is 4 bytes but 3 characters, so it gets 21 spaces and the status column
    // still lines up. A name of 24 characters or more is neither padded nor cut.
    std::size_t chars = 0;
    for (unsigned char c : shown)
      if ((c & 0xc0) != 0x80) ++chars;
    if (chars < 24) shown.append(24 - chars, ' ');
    out += shown + " " + status_text(status) + "\n";
  }
  return out;
}

}  // namespace tarnquill::main
