// The pairing flows on top of the adb client: wait for the phone's pairing service when
// needed, then one "host:pair:" request.
#include "discovery/pairing.hpp"

#include "base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discovery::pairing {

namespace {

auto& log = base::log::target("discovery::pairing");

using Found = PairingResult<discovery::mdns::MdnsEvent::Resolved>;

// `wait` bounded by `limit`; running out gives `Timeout`.
asio::awaitable<Found> within(asio::awaitable<Found> wait, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The one that finishes first cancels the other, and the index tells which it was: 0 for the
  // wait, 1 for the timer.
  auto first = co_await (std::move(wait) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return base::unexpected(PairingError(PairingError::Timeout{}));
  co_return std::move(std::get<0>(first));
}

// Runs pair against an endpoint found over mDNS and wraps an adb error as PairingError::Adb, so
// that both flows below report failures in one type.
asio::awaitable<PairingResult<PairOutcome>> pair_at(const adb_client::AdbClient& adb, const discovery::mdns::tcp::endpoint& addr,
                                                    std::string code) {
  auto outcome = co_await pair(adb, adb_client::format_endpoint(addr), std::move(code));
  if (!outcome) co_return base::unexpected(PairingError(PairingError::Adb{std::move(outcome).error()}));
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<adb_client::AdbResult<PairOutcome>> pair(const adb_client::AdbClient& adb, std::string target,
                                                        std::string code) {
  auto reply = co_await adb.pair(target, code);
  if (!reply) co_return base::unexpected(std::move(reply).error());
  // A reply that arrived can still be a refusal, which pair_outcome turns into an error. On
  // success it leaves the target empty, so that is filled in here, once the request no longer
  // needs the string.
  auto outcome = pair_outcome(std::move(*reply));
  if (outcome) outcome->target = std::move(target);
  co_return outcome;
}

asio::awaitable<PairingResult<PairOutcome>> pair_qr(const adb_client::AdbClient& adb, discovery::mdns::EventReceiver& events,
                                                    const QrCredentials& credentials,
                                                    std::chrono::steady_clock::duration limit) {
  // The limit covers the wait for the phone, not the pairing request after it. adb, events and
  // credentials are held by reference and must outlive the coroutine.
  auto found = co_await within(wait_for_qr_service(events, credentials.service_name), limit);
  if (!found) co_return base::unexpected(std::move(found).error());
  TQ_INFO(log, "phone opened pairing endpoint", base::log::kv("addr", adb_client::format_endpoint(found->addr)));
  // The password from the QR code serves as the pairing code.
  co_return co_await pair_at(adb, found->addr, credentials.password);
}

asio::awaitable<PairingResult<PairOutcome>> pair_with_code(const adb_client::AdbClient& adb,
                                                           discovery::mdns::EventReceiver& events, std::string code,
                                                           std::optional<std::string> target,
                                                           std::chrono::steady_clock::duration limit) {
  // Checked ahead of both paths, so a malformed code costs neither a wait nor a request.
  if (!is_valid_code(code)) co_return base::unexpected(PairingError(PairingError::BadCode{}));
  // With a target given, mDNS is not consulted: events stays unread and limit has no effect.
  if (target) {
    auto outcome = co_await pair(adb, std::move(*target), std::move(code));
    if (!outcome) co_return base::unexpected(PairingError(PairingError::Adb{std::move(outcome).error()}));
    co_return std::move(*outcome);
  }
  // Any phone's pairing service will do here, since there is no name to compare; the first one
  // resolved is used.
  auto found = co_await within(wait_for_pairing_service(events), limit);
  if (!found) co_return base::unexpected(std::move(found).error());
  TQ_INFO(log, "found a phone's pairing endpoint", base::log::kv("addr", adb_client::format_endpoint(found->addr)),
          base::log::kv("instance", found->instance));
  co_return co_await pair_at(adb, found->addr, std::move(code));
}

}  // namespace discovery::pairing
