/*
 * Exercises the channel, the signal and the watch that pass values between coroutines, each test
 * as one coroutine on the executor that run supplies. The channel tests follow a value from send
 * to receive and then check what either side sees once the other is gone. A finished channel is
 * told from an empty one by a nested optional. The watch keeps only a current value and wakes its
 * readers when that value differs.
 */
#include "discovery/channel.hpp"

#include "test_support/coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace {

using test_support::run;

namespace asio = boost::asio;

TEST(Channel, EndsAfterTheQueuedValuesOnceEverySenderIsGone) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = discovery::channel<int>(ex, 2);
    {
      // The copy counts as a sender of its own. tx is reset and the copy dies with this block, so
      // both are gone before the first recv; the two values just fill the capacity of 2, so
      // neither send has to wait.
      auto second = tx;
      EXPECT_TRUE(co_await tx.send(1));
      EXPECT_TRUE(co_await second.send(2));
      tx.reset();
    }
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

TEST(Channel, ASenderWaitingForRoomFailsWhenTheReceiverGoes) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = discovery::channel<int>(ex, 1);
    EXPECT_TRUE(co_await tx.send(1));
    auto pending = std::make_shared<std::optional<bool>>();
    // Sender and result pointer are passed as parameters, not captured: the coroutine keeps its
    // parameters, while the lambda object is a temporary that is gone before the send completes.
    asio::co_spawn(ex, [](discovery::Sender<int> s, auto out) -> asio::awaitable<void> {
      *out = co_await s.send(2);
    }(tx, pending), asio::detached);
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
    // The value 1 still fills the only slot, so the second send is waiting.
    EXPECT_FALSE(pending->has_value());
    { auto gone = std::move(rx); }
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
    CO_ASSERT(pending->has_value());
    EXPECT_FALSE(co_await tx.send(3));
  });
}

TEST(Channel, TryRecvTellsNothingYetFromTheEnd) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = discovery::channel<int>(ex, 4);
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_TRUE(tx.try_send(7));
    EXPECT_EQ(rx.try_recv(), std::optional<std::optional<int>>(7));
    tx.reset();
    auto end = rx.try_recv();
    CO_ASSERT(end.has_value());
    EXPECT_FALSE(end->has_value());
    co_return;
  });
}

TEST(Channel, ACancelledWaitLosesNothingAndBreaksNothing) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = discovery::channel<int>(ex, 1);
    // Each round cancels a pending recv; the value sent afterwards must reach the next recv, not a
    // leftover waiter.
    for (int round = 0; round < 3; ++round) {
      asio::steady_timer limit(ex, std::chrono::milliseconds(5));
      auto first = co_await (rx.recv() || limit.async_wait(asio::use_awaitable));
      EXPECT_EQ(first.index(), 1u);
    }
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(co_await rx.recv(), 1);
    discovery::Signal never;
    asio::steady_timer limit(ex, std::chrono::milliseconds(5));
    auto first = co_await (never.wait() || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    never.set();
    co_await never.wait();
  });
}

TEST(Watch, WakesReadersOnlyOnARealChange) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto tx = std::make_unique<discovery::WatchSender<int>>(0);
    auto rx = tx->subscribe(ex);
    EXPECT_FALSE(tx->send_if_changed(0));
    EXPECT_TRUE(tx->send_if_changed(5));
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), 5);
    EXPECT_FALSE(tx->send_if_changed(5));
    tx.reset();
    EXPECT_FALSE(co_await rx.changed());
  });
}

}  // namespace
