#pragma once
#include "adb_client/client.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

#include <span>

namespace adb_client {

// The adb client for ADB_SERVER_SOCKET ("tcp:<host>:<port>"), or the default one when unset.
base::Result<adb_client::AdbClient, base::Error> adb_server_from_env();

// The address to use among those a lookup gave: the first IPv4 one, else the first. The adb
// server listens on IPv4 only, while "localhost" often resolves to ::1 first.
adb_client::tcp::endpoint pick_address(std::span<const adb_client::tcp::endpoint> addresses);

}  // namespace adb_client
