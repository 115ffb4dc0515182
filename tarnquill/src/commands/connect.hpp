#pragma once
// The connect steps that the pair commands reuse.
#include "adb_client/client.hpp"
#include "base/error.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace tarnquill::main {

using StepResult = base::Result<void, base::Error>;

boost::asio::awaitable<StepResult> connect_target_step(const adb_client::AdbClient& adb, const std::string& target);
boost::asio::awaitable<StepResult> remember_device(const adb_client::AdbClient& adb, const std::string& target);

// Prints and flushes standard output.
void print(std::string_view text);

}  // namespace tarnquill::main
