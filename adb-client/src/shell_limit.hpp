#pragma once
// `AdbClient::shell` with the limit as a parameter, so tests can reach the time-out.
#include "adb_client/client.hpp"

#include <chrono>

namespace adb_client {

inline constexpr std::chrono::seconds kShellLimit{30};

asio::awaitable<AdbResult<std::string>> shell_within(const AdbClient& client, std::string_view serial,
                                                     std::string_view command,
                                                     std::chrono::steady_clock::duration limit);

}  // namespace adb_client
