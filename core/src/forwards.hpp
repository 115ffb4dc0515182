#pragma once
// Removing the adb forwards a session or a bootstrap made, and running an undo step when a
// start fails, throws or is cancelled half-way, so that no forward is ever left behind.
#include "adb_client/client.hpp"
#include "base/log.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

namespace core::detail {

namespace asio = boost::asio;

// One after another; a forward already gone counts as removed, any other failure is logged at
// DEBUG "removing forward" and the next one is still removed.
asio::awaitable<void> remove_forwards(const adb_client::AdbClient& adb, std::string_view serial,
                                      std::span<const std::uint16_t> ports, const base::log::Target& log);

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
