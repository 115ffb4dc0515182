#pragma once
// Removing the adb forwards a session or a bootstrap made, and running an undo step when a
// start fails, throws or is cancelled half-way, so that no forward is ever left behind.
#include "adb_client/client.hpp"
#include "base/log.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

namespace core::detail {

namespace asio = boost::asio;

// How long one removal may wait for the adb server: a stopped or wedged server must not hold
// the process on its way out.
inline constexpr std::chrono::milliseconds kForwardRemovalLimit{5000};

// All at once, each within `limit`, so a server that no longer answers costs one limit in all.
// A forward already gone counts as removed; any other failure, a missed limit included, is
// logged at DEBUG "removing forward" and the other removals go on.
asio::awaitable<void> remove_forwards(const adb_client::AdbClient& adb, std::string_view serial,
                                      std::span<const std::uint16_t> ports, const base::log::Target& log,
                                      std::chrono::milliseconds limit = kForwardRemovalLimit);

// Awaits `steps`; when they return an error, throw or are cancelled, awaits `undo()` with the
// cancellation cleared first, then passes the outcome on.
template <class R, class Undo>
asio::awaitable<R> with_undo(asio::awaitable<R> steps, Undo undo) {
  std::optional<R> result;
  std::exception_ptr failure;
  try {
    result.emplace(co_await std::move(steps));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !*result) {
    co_await asio::this_coro::reset_cancellation_state();
    co_await undo();
    if (failure) std::rethrow_exception(failure);
  }
  co_return std::move(*result);
}

}  // namespace core::detail
