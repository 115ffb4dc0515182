/*
 * Synchronous entry points that take the runtime and an adb client, and return either nothing or
 * the error to report. Callers need no coroutine of their own: connect_all, connect_target,
 * devices and clip, for instance, run theirs to the end with block_on before they return.
 */
#pragma once
// The one-shot commands, one file each.
#include "adb_client/client.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

#include <optional>
#include <string>

namespace tarnquill::main {

using CommandResult = base::Result<void, base::Error>;

CommandResult devices(base::Runtime& runtime, const adb_client::AdbClient& adb);
CommandResult connect_all(base::Runtime& runtime, const adb_client::AdbClient& adb);
CommandResult connect_target(base::Runtime& runtime, const adb_client::AdbClient& adb, const std::string& target);
CommandResult pair_by_code(base::Runtime& runtime, const adb_client::AdbClient& adb, const std::string& host_port,
                           const std::string& code);
CommandResult pair_by_qr(base::Runtime& runtime, const adb_client::AdbClient& adb);
CommandResult watch(base::Runtime& runtime, adb_client::AdbClient adb);
CommandResult clip(base::Runtime& runtime, const adb_client::AdbClient& adb, std::optional<std::string> serial);
CommandResult mirror(base::Runtime& runtime, const adb_client::AdbClient& adb, std::optional<std::string> serial);
// The client is taken by value because it is moved on into the daemon's run call.
CommandResult daemon(base::Runtime& runtime, adb_client::AdbClient adb);

}  // namespace tarnquill::main
