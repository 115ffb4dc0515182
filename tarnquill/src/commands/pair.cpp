/*
 * Pairs a phone by a typed code or by a QR code, then tries to connect to it. Each entry point
 * blocks on a coroutine that makes sure the adb server is up, runs its kind of pairing and prints
 * the reply. Both paths meet in finish_pairing, which saves the serial and scans for the phone's
 * connect endpoint. Once the phone is paired, a scan that fails or finds nothing still ends the
 * command as a success, while a failed save is an error.
 */
#include "commands/commands.hpp"
#include "commands/connect.hpp"
#include "config/config.hpp"
#include "discovery/pairing.hpp"
#include "scan.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace tarnquill::main {

namespace {

namespace asio = boost::asio;

auto& log = base::log::target("tarnquill");

// The prompt in run_pair_by_qr spells this limit out as 120s, so the two have to change together.
constexpr auto QR_WAIT = std::chrono::seconds(120);

// The host of a host:port text; the pairing port is not the one to connect to.
std::string_view host_of(std::string_view host_port) { return host_port.substr(0, host_port.rfind(':')); }

// `host` is the pairing endpoint's, named when the phone has to be connected by hand.
asio::awaitable<StepResult> finish_pairing(const adb_client::AdbClient& adb, const std::optional<std::string>& serial,
                                           std::string_view host) {
  // Without a serial there is nothing to save and nothing to match an advertisement against, so
  // connecting is left to the user.
  if (!serial) {
    print("paired; run `tarnquill connect` to connect\n");
    co_return StepResult{};
  }
  // Saved before the scan, so a phone whose endpoint is not found below is still remembered.
  auto saved = config::edit([&](config::Config& settings) { settings.remember_device(*serial, std::nullopt); });
  if (!saved) co_return base::unexpected(base::Error::from(saved.error()));
  auto endpoints = co_await scan(discovery::mdns::ServiceKind::Connect, std::chrono::seconds(10));
  if (!endpoints) {
    // The phone is paired and remembered: only finding its connect port failed.
    TQ_WARN(log, fmt::format("{}; run `tarnquill connect {}:PORT` with the port shown under Wireless debugging on "
                             "the phone",
                             endpoints.error().display(), base::printable(host)));
    co_return StepResult{};
  }
  // Other phones may be advertising too: only an instance whose serial equals the paired one is
  // connected to.
  for (const auto& e : *endpoints)
    if (discovery::mdns::serial_from_instance(e.instance) == *serial)
      co_return co_await connect_target_step(adb, adb_client::format_endpoint(e.addr));
  print("paired with " + base::printable(*serial) +
        ", but its connect endpoint is not advertised yet; run `tarnquill connect`\n");
  co_return StepResult{};
}

asio::awaitable<StepResult> run_pair_by_code(adb_client::AdbClient adb, std::string target, std::string code) {
  if (auto up = co_await adb.ensure_server(); !up) co_return base::unexpected(base::Error::from(up.error()));
  auto outcome = co_await discovery::pairing::pair(adb, target, code);
  if (!outcome) co_return base::unexpected(base::Error::from(outcome.error()));
  print(base::printable(outcome->reply) + "\n");
  // The host is a view into outcome's target, so outcome has to stay in this frame until
  // finish_pairing ends.
  co_return co_await finish_pairing(adb, outcome->serial, host_of(outcome->target));
}

asio::awaitable<StepResult> run_pair_by_qr(adb_client::AdbClient adb) {
  if (auto up = co_await adb.ensure_server(); !up) co_return base::unexpected(base::Error::from(up.error()));
  auto credentials = discovery::pairing::qr_credentials();
  // Declared outside the block to outlive it: handle and events are destroyed at the closing
  // brace, before finish_pairing scans in its turn.
  std::optional<discovery::pairing::PairOutcome> paired;
  {
    auto handle = discovery::mdns::new_daemon();
    if (!handle) co_return base::unexpected(base::Error::from(handle.error()));
    const discovery::mdns::ServiceKind kinds[] = {discovery::mdns::ServiceKind::Pairing};
    auto events = discovery::mdns::browse(co_await asio::this_coro::executor, *handle, kinds);
    if (!events) co_return base::unexpected(base::Error::from(events.error()));
    // Shown only once browsing has started, so a failure to browse is reported before the user is
    // asked to scan anything.
    print(credentials.qr_terminal() + "\n");
    print("On the phone: Settings \u2192 Developer options \u2192 Wireless debugging \u2192\n"
          "\"Pair device with QR code\", then scan the code above.\n"
          "Phone and computer must be on the same network. Waiting up to 120s\u2026\n");
    auto outcome = co_await discovery::pairing::pair_qr(adb, *events, credentials, QR_WAIT);
    if (!outcome) co_return base::unexpected(base::Error::from(outcome.error()));
    print(base::printable(outcome->reply) + "\n");
    paired = std::move(*outcome);
  }
  co_return co_await finish_pairing(adb, paired->serial, host_of(paired->target));
}

}  // namespace

CommandResult pair_by_code(base::Runtime& runtime, const adb_client::AdbClient& adb, const std::string& host_port,
                           const std::string& code) {
  return runtime.block_on(run_pair_by_code(adb, host_port, code));
}

CommandResult pair_by_qr(base::Runtime& runtime, const adb_client::AdbClient& adb) {
  return runtime.block_on(run_pair_by_qr(adb));
}

}  // namespace tarnquill::main
