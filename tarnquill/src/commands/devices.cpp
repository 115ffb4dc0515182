/*
 * Prints the phones adb has attached, then those that advertise wireless debugging without being
 * connected. A failed listing or unreadable settings end the command before either table is
 * printed, while a failed scan only logs a warning and leaves the second section empty. The
 * settings supply the serials that mark a phone as known.
 */
#include "commands/commands.hpp"
#include "commands/devices_table.hpp"
#include "config/config.hpp"
#include "scan.hpp"

#include "base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <cstdio>

namespace tarnquill::main {

namespace {

namespace asio = boost::asio;

auto& log = base::log::target("tarnquill");

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

asio::awaitable<CommandResult> run_devices(adb_client::AdbClient adb) {
  using namespace asio::experimental::awaitable_operators;
  if (auto up = co_await adb.ensure_server(); !up) co_return base::unexpected(base::Error::from(up.error()));
  // Both run at once, so the wait is about the longer of the two, not their sum. Failures arrive
  // as values, so one side failing doesn't cancel the other.
  auto [listing, endpoints] = co_await (adb.devices() && scan(discovery::mdns::ServiceKind::Connect, std::chrono::seconds(3)));
  if (!listing) co_return base::unexpected(base::Error::from(listing.error()));
  auto settings = config::Config::load();
  if (!settings) co_return base::unexpected(base::Error::from(settings.error()));
  print(device_table(*listing));
  std::vector<Endpoint> found;
  if (endpoints)
    found = std::move(*endpoints);
  else
    TQ_WARN(log, fmt::format("mDNS unavailable: {}", endpoints.error().reason()));
  std::set<std::string> known;
  for (const auto& [serial, device] : settings->devices) known.insert(serial);
  print(unconnected_section(*listing, found, known));
  co_return CommandResult{};
}

}  // namespace

CommandResult devices(base::Runtime& runtime, const adb_client::AdbClient& adb) {
  return runtime.block_on(run_devices(adb));
}

}  // namespace tarnquill::main
