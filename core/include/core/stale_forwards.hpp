#pragma once
// The adb server keeps a session's forwards until someone removes them: a daemon that was
// killed leaves them behind for good. The next daemon removes them before its first session.
#include "adb_client/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace core::session {

struct StaleForward {
  std::string serial;
  std::string local;  // "tcp:PORT"
  bool operator==(const StaleForward&) const = default;
};

// The forwards of "host:list-forward" ("serial local remote" lines) that lead to one of our
// phone-side sockets from a local TCP port; the user's other forwards are not among them.
std::vector<StaleForward> our_forwards(std::string_view list);

// Removes every forward of ours the adb server holds. Only the one daemon may call it: it
// owns every session there is. Failures are logged at DEBUG and skipped.
boost::asio::awaitable<void> remove_stale_forwards(const adb_client::AdbClient& adb);

}  // namespace core::session
