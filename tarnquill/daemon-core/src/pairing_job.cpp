/*
 * Carries out one pairing job and answers over a one-shot channel. run_pairing owns the job and
 * the adb client for the whole run, while pair borrows both, browses for the phone's pairing
 * service and turns each failed step into an error result.
 */
#include "daemon/core/pairing_job.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/overload.hpp"
#include "discovery/pairing.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarnquill::daemon {

namespace {

auto& log = base::log::target("tarnquill::daemon");

// The first failure ends the run with its error text on one line. handle is declared before
// events, so the browse results are destroyed first and the handle after them.
asio::awaitable<PairingResult> pair(const adb_client::AdbClient& adb, const PairingJob& job,
                                    std::chrono::steady_clock::duration limit) {
  namespace mdns = discovery::mdns;
  auto handle = mdns::new_daemon();
  if (!handle) co_return PairingResult::error(base::one_line(handle.error()));
  const mdns::ServiceKind kinds[] = {mdns::ServiceKind::Pairing};
  auto events = mdns::browse(co_await asio::this_coro::executor, *handle, kinds);
  if (!events) co_return PairingResult::error(base::one_line(events.error()));
  // Both branches must return the same awaitable type for visit; the credentials or code are used
  // by reference from job, which outlives this await.
  auto outcome = co_await std::visit(
      base::Overload{
          [&](const PairingJob::Qr& qr) { return discovery::pairing::pair_qr(adb, *events, qr.credentials, limit); },
          [&](const PairingJob::Code& code) {
            return discovery::pairing::pair_with_code(adb, *events, code.code, code.addr, limit);
          },
      },
      job.kind);
  if (!outcome) co_return PairingResult::error(base::one_line(outcome.error()));
  TQ_INFO(log, outcome->reply);
  // The phone may be paired by now, yet the caller needs a serial to go on with, so a missing one
  // is reported as an error.
  if (!outcome->serial) co_return PairingResult::error("paired, but adb didn't report the phone's serial");
  co_return PairingResult::serial(*outcome->serial);
}

}  // namespace

asio::awaitable<void> run_pairing(adb_client::AdbClient adb, PairingJob job, base::OneshotSender<PairingResult> reply,
                                  std::chrono::steady_clock::duration limit) {
  // The receiver and the mDNS handle are gone before the reply goes out.
  auto result = co_await pair(adb, job, limit);
  reply.send(std::move(result));
}

}  // namespace tarnquill::daemon
