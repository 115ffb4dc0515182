#pragma once
// `AdbClient::shell` with the time limit as a parameter, so tests can reach the time-out,
// and the output limit it applies.
#include "adb_client/client.hpp"

#include <chrono>
#include <cstddef>

namespace adb_client {

// The most output `AdbClient::shell` collects.
inline constexpr std::size_t kShellOutputLimit = std::size_t{4} << 20;

asio::awaitable<AdbResult<std::string>> shell_within(const AdbClient& client, std::string_view serial,
                                                     std::string_view command,
                                                     std::chrono::steady_clock::duration limit);

}  // namespace adb_client
