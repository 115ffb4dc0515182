/*
 * Checks how base::Runtime runs coroutines: block_on hands back a result or rethrows, and the
 * branches of one task take turns even on several threads. Small coroutines that wait on a timer
 * serve as the work. The last test compares executors directly and runs no task.
 */
#include "base/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

namespace asio = boost::asio;

asio::awaitable<int> after_a_tick(int v) {
  // The wait makes the coroutine suspend, so block_on has to wait for a later resumption and
  // cannot finish on the first step.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  co_return v * 2;
}

asio::awaitable<int> fails() {
  // Suspending first makes the exception come from a resumed coroutine, after the initial start
  // has returned.
  co_await after_a_tick(1);
  throw std::runtime_error("boom");
}

TEST(Runtime, BlockOnReturnsTheTaskResult) {
  base::Runtime rt(2);
  EXPECT_EQ(rt.block_on(after_a_tick(21)), 42);
}

// Without a default constructor, a result slot in block_on cannot be filled with an empty value
// ahead of time.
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

// Notes whether another branch was running at the same moment.
asio::awaitable<void> resume_often(std::atomic<int>& inside, std::atomic<bool>& overlapped) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 200; ++i) {
    timer.expires_after(std::chrono::microseconds(0));
    co_await timer.async_wait(asio::use_awaitable);
    // fetch_add returns the count from before, so anything but 0 means another branch is between
    // here and the fetch_sub.
    if (inside.fetch_add(1) != 0) overlapped = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    // Spins on purpose: awaiting here would let another branch in by turns, while holding the
    // thread for 50 microseconds leaves a wide window for a real overlap.
    while (std::chrono::steady_clock::now() < until) {
    }
    inside.fetch_sub(1);
  }
}

asio::awaitable<void> three_branches(std::atomic<int>& inside, std::atomic<bool>& overlapped) {
  using namespace asio::experimental::awaitable_operators;
  co_await (resume_often(inside, overlapped) && resume_often(inside, overlapped) && resume_often(inside, overlapped));
}

// Branches of one wait complete and cancel each other; that is only safe one thread at a time.
TEST(Runtime, BranchesOfOneTaskNeverRunAtOnce) {
  // Four threads for three branches, so it is not a shortage of threads that keeps them apart.
  base::Runtime rt(4);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  rt.block_on(three_branches(inside, overlapped));
  EXPECT_FALSE(overlapped);
}

TEST(Runtime, FreshStrandsOfOneContextRunSideBySide) {
  base::Runtime rt(4);
  const auto outer = base::fresh_strand(rt.executor());
  const auto inner = base::fresh_strand(outer);
  // A strand made from a strand wraps the context's executor and not the outer strand, so work on
  // one does not queue behind the other.
  EXPECT_TRUE(inner.get_inner_executor() == rt.executor());
  EXPECT_FALSE(inner == outer);
}

}  // namespace
