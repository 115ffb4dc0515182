#pragma once
// The two broadcasts through which the computer pairs the companion app with its link over
// adb: the companion's identity, and the pairing data with the phone's token.
#include "adb_client/client.hpp"
#include "core/companion.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace core::companion {

namespace asio = boost::asio;

inline constexpr std::string_view PAIR_RECEIVER = "space.orvel.tarnquill.companion/.PairReceiver";
inline constexpr std::string_view IDENTITY_ACTION = "space.orvel.tarnquill.companion.IDENTITY";
inline constexpr std::string_view PAIR_ACTION = "space.orvel.tarnquill.companion.PAIR";

// The values the companion needs to connect and authenticate, in the broadcast's order.
struct PairExtras {
  std::string pc_id;
  std::string pc_name;
  std::string fp;
  std::string addrs;
  std::string secret;  // the phone's token, hex
  std::string serial;
};

std::string identity_command();
std::string pair_command(const PairExtras& extras);

// The companion's identity, or nothing when it has no link support.
asio::awaitable<adb_client::AdbResult<std::optional<PhoneIdentity>>> identity(
    const adb_client::AdbClient& adb, std::string_view serial,
    std::chrono::steady_clock::duration limit = adb_client::kShellLimit);

// True when the companion answered "ok". The secret shows as "***" in every log line and
// error text made from the command.
asio::awaitable<adb_client::AdbResult<bool>> pair_over_adb(const adb_client::AdbClient& adb, std::string_view serial,
                                                           const PairExtras& extras,
                                                           std::chrono::steady_clock::duration limit = adb_client::kShellLimit);

}  // namespace core::companion
