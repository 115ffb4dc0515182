#include "base/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

namespace asio = boost::asio;

asio::awaitable<int> after_a_tick(int v) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  co_return v * 2;
}

asio::awaitable<int> fails() {
  co_await after_a_tick(1);
  throw std::runtime_error("boom");
}

TEST(Runtime, BlockOnReturnsTheTaskResult) {
  base::Runtime rt(2);
  EXPECT_EQ(rt.block_on(after_a_tick(21)), 42);
}

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  NoDefault(NoDefault&&) = default;
  int value;
};

asio::awaitable<NoDefault> no_default(int v) { co_return NoDefault(co_await after_a_tick(v)); }

TEST(Runtime, BlockOnTakesResultsWithoutADefaultValue) {
  base::Runtime rt(2);
  EXPECT_EQ(rt.block_on(no_default(4)).value, 8);
}

TEST(Runtime, BlockOnRethrows) {
  base::Runtime rt(2);
  EXPECT_THROW(rt.block_on(fails()), std::runtime_error);
}

}  // namespace
