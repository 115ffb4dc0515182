/*
 * Decides what a phone needs before a session, without touching the phone itself.
 * remote_state_command builds a shell line whose output parse_remote_state turns into a
 * RemoteState. plan compares that state with the tags of the local files and returns the actions
 * in the order they must run. The tags come from payload_tag, a hash of the file's content, so
 * equality alone decides whether a file is current. start_command builds the line that replaces a
 * running server with a new one.
 */
#include "core/bootstrap.hpp"

#include "base/overload.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace core::bootstrap {

namespace {

std::optional<std::string> trimmed_or_absent(std::string_view piece) {
  const std::string_view t = base::trim(piece);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", base::quoted(*v)) : "None";
}

// Lists every process of our server, by its name or by the main class on its command line.
std::string process_lister() {
  return fmt::format(
      "{{ pidof {}; for p in $(pidof app_process); do grep -qa {} /proc/$p/cmdline 2>/dev/null && echo $p; done; }}",
      SERVER_PROCESS, SERVER_MAIN_CLASS);
}

}  // namespace

// The XOR comes before the multiplication, and the product wraps modulo 2^64 by design. Empty
// input returns the starting value.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Zero padding to 16 digits keeps each tag at 22 characters, even when the hash begins with zeros.
std::string payload_tag(std::span<const std::uint8_t> bytes) { return fmt::format("0.1.0-{:016x}", fnv1a64(bytes)); }

std::string RemoteState::debug() const {
  return fmt::format(
      "RemoteState {{ server_version: {}, server_responding: {}, companion_installed: {}, companion_version: {} }}",
      debug_optional(server_version), server_responding, companion_installed, debug_optional(companion_version));
}

std::string_view debug_text(Action action) {
  switch (action) {
    case Action::InstallCompanion: return "InstallCompanion";
    case Action::SetupCompanion: return "SetupCompanion";
    case Action::PushServer: return "PushServer";
    case Action::StartServer: return "StartServer";
  }
  return "?";
}

std::string debug_text(const std::vector<Action>& plan) {
  std::string out = "[";
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(plan[i]);
  }
  return out + "]";
}

std::string remote_state_command() {
  // The commands are joined by semicolons, so a missing file or package leaves its piece empty and
  // both bars are still printed.
  return fmt::format("cat {} 2>/dev/null; echo '|'; cat {} 2>/dev/null; echo '|'; pm path {} 2>/dev/null",
                     SERVER_VERSION_PATH, COMPANION_VERSION_PATH, COMPANION_PACKAGE);
}

// The text "A\n|\n|\npackage:/x" gives server version A, no companion version and an installed
// companion. Missing pieces leave their fields untouched, and server_responding is not set here
// because only a probe can tell.
RemoteState parse_remote_state(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  while (pieces.size() < 3) {
    const std::size_t bar = text.find('|', at);
    pieces.push_back(text.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  RemoteState state;
  state.server_version = trimmed_or_absent(pieces[0]);
  if (pieces.size() > 1) state.companion_version = trimmed_or_absent(pieces[1]);
  if (pieces.size() > 2) state.companion_installed = base::trim(pieces[2]).starts_with("package:");
  return state;
}

std::vector<Action> plan(const RemoteState& remote, std::string_view server_tag,
                         const std::optional<std::string>& companion_tag) {
  std::vector<Action> actions;
  if (companion_tag) {
    // An absent version never equals a tag, so an installed companion without a version file is
    // installed again.
    if (!(remote.companion_installed && remote.companion_version == *companion_tag)) {
      actions.push_back(Action::InstallCompanion);
    }
    // Set-up is planned even when the companion is current, so it is repeated on each run that
    // carries one.
    actions.push_back(Action::SetupCompanion);
  }
  if (remote.server_version == server_tag) {
    if (!remote.server_responding) actions.push_back(Action::StartServer);
  } else {
    // A differing version restarts the server even if one responds, and the push comes first
    // because the start runs the pushed jar.
    actions.push_back(Action::PushServer);
    actions.push_back(Action::StartServer);
  }
  return actions;
}

std::string start_command(std::string_view server_tag) {
  const std::string lister = process_lister();
  // The loop waits at most 30 times 0.1 s, about 3 s, for the killed processes to go, then starts
  // the server regardless. With exec the server takes the shell's place, so the stream carries its
  // output and ends with it.
  return fmt::format(
      "for p in $({}); do kill $p; done; i=0; while [ -n \"$({})\" ] && [ $i -lt 30 ]; do sleep 0.1; "
      "i=$((i+1)); done; CLASSPATH={} exec app_process / --nice-name={} {} {} 2>&1",
      lister, lister, SERVER_JAR_PATH, SERVER_PROCESS, SERVER_MAIN_CLASS, server_tag);
}

std::string Error::display() const {
  return std::visit(
      base::Overload{
          [](const Adb& e) { return e.error.display(); },
          [](const ServerDidNotStart&) {
            return fmt::format("server did not respond on {} after starting it (its output is logged above)",
                               CONTROL_SOCKET);
          },
      },
      variant());
}

std::vector<std::string> Error::causes() const {
  return std::visit(base::Overload{
                        [](const Adb& e) { return e.error.causes(); },
                        [](const ServerDidNotStart&) { return std::vector<std::string>{}; },
                    },
                    variant());
}

}  // namespace core::bootstrap
