/*
 * Removes adb port forwards that lead to this program's sockets. remove_stale_forwards asks the
 * adb server for its list, our_forwards picks the matching entries out of the text, and each of
 * them is then killed in turn. Failures are logged and not returned, so a caller goes on without
 * the cleanup.
 */
#include "core/stale_forwards.hpp"

#include "core/bootstrap.hpp"
#include "core/session.hpp"
#include "forwards.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>

namespace core::session {

namespace {

auto& log = base::log::target("tarnquill_core::session");

}  // namespace

// A line reads `serial local remote`. `X1 tcp:5000 R` gives {X1, tcp:5000} if R equals one of the
// sockets exactly; lines with fewer than two spaces or a local end that is not tcp are skipped.
std::vector<StaleForward> our_forwards(std::string_view list) {
  constexpr std::array<std::string_view, 5> remotes{core::bootstrap::CONTROL_SOCKET, VIDEO_SOCKET, AUDIO_SOCKET,
                                                    CAMERA_SOCKET, MIC_SOCKET};
  std::vector<StaleForward> out;
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    const auto first = line.find(' ');
    // Passes npos on when there is no first space. Otherwise first + 1 would wrap to 0 and the
    // search would start over.
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const auto serial = line.substr(0, first);
    const auto local = line.substr(first + 1, second - first - 1);
    const auto remote = line.substr(second + 1);
    if (serial.empty() || !local.starts_with("tcp:")) continue;
    if (std::find(remotes.begin(), remotes.end(), remote) == remotes.end()) continue;
    out.push_back({std::string(serial), std::string(local)});
  }
  return out;
}

boost::asio::awaitable<void> remove_stale_forwards(const adb_client::AdbClient& adb) {
  auto list = co_await adb.query("host:list-forward");
  if (!list) {
    TQ_DEBUG(log, "listing forwards: " + list.error().display());
    co_return;
  }
  for (const auto& stale : our_forwards(*list)) {
    auto removed = co_await adb.kill_forward(stale.serial, stale.local);
    if (removed) {
      TQ_INFO(log, "removed a forward left by an earlier run", base::log::kv("transport", base::cut_for_log(stale.serial)),
              base::log::kv("local", stale.local));
    } else {
      TQ_DEBUG(log, "removing forward", base::log::kv("local", stale.local),
               base::log::kv("error", removed.error().display()));
    }
  }
}

}  // namespace core::session
