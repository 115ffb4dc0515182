/*
 * Connects phones over wireless adb and stores them in the settings. One path scans the network by
 * mDNS and tries each endpoint it finds, the other goes straight to a given address. Both make
 * sure first that the adb server is up, and after a successful connection both go through
 * remember_device, which asks the phone itself for its serial and model.
 */
#include "commands/connect.hpp"

#include "base/text.hpp"
#include "commands/commands.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "scan.hpp"

#include <cstdio>

namespace tarnquill::main {

namespace {

namespace asio = boost::asio;

// Takes the client by value, so the coroutine keeps its own copy across every suspension.
asio::awaitable<StepResult> run_connect_all(adb_client::AdbClient adb) {
  if (auto up = co_await adb.ensure_server(); !up) co_return base::unexpected(base::Error::from(up.error()));
  print("looking for devices with wireless debugging enabled\u2026\n");
  auto endpoints = co_await scan(discovery::mdns::ServiceKind::Connect, std::chrono::seconds(3));
  if (!endpoints) co_return base::unexpected(base::Error::from(endpoints.error()));
  if (endpoints->empty())
    co_return base::unexpected(base::Error(
        "no device advertises wireless debugging on this network.\n"
        "Enable Settings \u2192 Developer options \u2192 Wireless debugging, or pair first: tarnquill pair --qr"));
  // One refused phone doesn't stop the others, and the command fails only if all were refused:
  // with three endpoints and two refusals, 2 is not 3 and it succeeds. The list isn't empty here,
  // so 0 == 0 can't count as a failure.
  std::size_t failures = 0;
  for (const auto& e : *endpoints) {
    auto target = adb_client::format_endpoint(e.addr);
    auto label = discovery::mdns::serial_from_instance(e.instance).value_or(e.instance);
    if (auto outcome = co_await adb.connect_device(target); !outcome) {
      ++failures;
      print(target + ": " + base::printable(outcome.error().display()) + " (not paired? run `tarnquill pair --qr`)\n");
      continue;
    }
    print("connected to " + base::printable(label) + " (" + target + ")\n");
    // Unlike a refused connection, a failure to store the phone ends the run, and the remaining
    // endpoints are not tried.
    if (auto stored = co_await remember_device(adb, target); !stored) co_return stored;
  }
  if (failures == endpoints->size()) co_return base::unexpected(base::Error("could not connect to any device"));
  co_return StepResult{};
}

}  // namespace

void print(std::string_view text) {
  // Written by length, since a string_view need not end in a null. The flush shows progress before
  // a long wait even when the output is a pipe.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

asio::awaitable<StepResult> remember_device(const adb_client::AdbClient& adb, const std::string& target) {
  auto serial = co_await adb.serialno(target);
  if (!serial) co_return base::unexpected(base::Error::from(serial.error()));
  std::optional<std::string> model;
  // The model is optional: a failed shell call or a blank answer leaves it empty, while a missing
  // serial is an error. Trimming removes the newline after the value.
  if (auto out = co_await adb.shell(target, "getprop ro.product.model"); out) {
    auto trimmed = base::trim(*out);
    if (!trimmed.empty()) model = std::string(trimmed);
  }
  auto saved = config::edit([&](config::Config& settings) {
    if (settings.remember_device(*serial, model))
      print("remembered " + base::printable(*serial) + " in " + config::config_path().string() + "\n");
  });
  if (!saved) co_return base::unexpected(base::Error::from(saved.error()));
  co_return StepResult{};
}

asio::awaitable<StepResult> connect_target_step(const adb_client::AdbClient& adb, const std::string& target) {
  if (auto up = co_await adb.ensure_server(); !up) co_return base::unexpected(base::Error::from(up.error()));
  auto outcome = co_await adb.connect_device(target);
  if (!outcome) co_return base::unexpected(base::Error::from(outcome.error()));
  print((*outcome == adb_client::ConnectOutcome::Connected ? "connected to " : "already connected to ") +
        base::printable(target) + "\n");
  co_return co_await remember_device(adb, target);
}

CommandResult connect_all(base::Runtime& runtime, const adb_client::AdbClient& adb) {
  return runtime.block_on(run_connect_all(adb));
}

CommandResult connect_target(base::Runtime& runtime, const adb_client::AdbClient& adb, const std::string& target) {
  // The step holds references to both arguments; they stay valid because block_on returns only
  // once it has finished.
  return runtime.block_on(connect_target_step(adb, target));
}

}  // namespace tarnquill::main
