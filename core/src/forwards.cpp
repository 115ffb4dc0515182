/*
 * Removes a set of adb port forwards side by side, racing each removal against its own timer.
 * Failures and timeouts are logged and not returned, so one bad removal doesn't stop the rest.
 */
#include "forwards.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <vector>

namespace core::detail {

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> remove_forward(const adb_client::AdbClient& adb, std::string_view serial, std::uint16_t port,
                                     std::chrono::milliseconds limit, const base::log::Target& log) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Whichever side finishes first cancels the other; index 1 means the timer won. `as_tuple` makes
  // the timer hand back its error code instead of throwing.
  auto removed = co_await (adb.kill_forward(serial, fmt::format("tcp:{}", port)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (removed.index() == 1) {
    TQ_DEBUG(log, "removing forward", base::log::kv("port", port),
             base::log::kv("error", fmt::format("no answer from the adb server within {} ms", limit.count())));
  } else if (const auto& result = std::get<0>(removed); !result) {
    TQ_DEBUG(log, "removing forward", base::log::kv("port", port), base::log::kv("error", result.error().display()));
  }
}

}  // namespace

asio::awaitable<void> remove_forwards(const adb_client::AdbClient& adb, std::string_view serial,
                                      std::span<const std::uint16_t> ports, const base::log::Target& log,
                                      std::chrono::milliseconds limit) {
  if (ports.empty()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  // The operation type can't be written by hand, so it is taken from a sample call. `decltype`
  // doesn't evaluate it, so port 0 is never used.
  std::vector<decltype(asio::co_spawn(executor, remove_forward(adb, serial, 0, limit, log), asio::deferred))> removals;
  for (const std::uint16_t port : ports) {
    // With `deferred` nothing runs yet; the removals start when the group below is awaited. They
    // hold references and views into this call's arguments, so they must finish before it returns.
    removals.push_back(asio::co_spawn(executor, remove_forward(adb, serial, port, limit, log), asio::deferred));
  }
  co_await asio::experimental::make_parallel_group(std::move(removals))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

}  // namespace core::detail
