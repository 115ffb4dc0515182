/*
 * Tests what each end of a channel, watch or oneshot sees when values arrive, when a wait is
 * cancelled and when the other end goes away. Every test body is a coroutine handed to run(). Ends
 * are dropped by reset() or by moving them into a short-lived local, and short timers stand in for
 * "still waiting", since a blocked wait cannot be observed directly.
 */
#include "base/channel.hpp"

#include "test_support/coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;

using test_support::run;

// Suspends instead of blocking the thread, so other coroutines on the executor can go on.
asio::awaitable<void> pause(asio::any_io_executor ex, int ms) {
  asio::steady_timer t(ex, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(Channel, EndsAfterTheQueuedValuesOnceEverySenderIsGone) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = base::channel<int>(ex, 2);
    {
      // With two senders, reset() alone must not end the channel; the second one goes at the end
      // of this block.
      auto second = tx;
      EXPECT_TRUE(co_await tx.send(1));
      EXPECT_TRUE(co_await second.send(2));
      tx.reset();
    }
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    // Asked twice, because the end must stay the end.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

TEST(Channel, ASenderWaitingForRoomFailsWhenTheReceiverGoes) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = base::channel<int>(ex, 1);
    EXPECT_TRUE(co_await tx.send(1));
    // Shared with the coroutine: empty while send(2) waits, then its answer, so waiting and
    // failing can be told apart.
    auto pending = std::make_shared<std::optional<bool>>();
    // State comes in as parameters, which live in the coroutine frame; captures would die with the
    // temporary lambda while the task still runs.
    auto sending = base::Task<void>::spawn(ex, [](base::Sender<int> s, auto out) -> asio::awaitable<void> {
      *out = co_await s.send(2);
    }(tx, pending));
    asio::steady_timer t(ex, std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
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
    auto [tx, rx] = base::channel<int>(ex, 4);
    // An empty outer optional means nothing yet; a filled one holding an empty inner optional
    // means the end.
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
    auto [tx, rx] = base::channel<int>(ex, 1);
    for (int round = 0; round < 3; ++round) {
      asio::steady_timer limit(ex, std::chrono::milliseconds(5));
      // The operator cancels the side that loses. Index 1 is the timer, so recv() was cancelled in
      // each round, and the send below must still get through.
      auto first = co_await (rx.recv() || limit.async_wait(asio::use_awaitable));
      EXPECT_EQ(first.index(), 1u);
    }
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(co_await rx.recv(), 1);
    base::Signal never;
    asio::steady_timer limit(ex, std::chrono::milliseconds(5));
    auto first = co_await (never.wait() || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    never.set();
    // Set before this wait begins, so the wait has to see a signal that is already there.
    co_await never.wait();
  });
}

TEST(Watch, WakesReadersOnlyOnARealChange) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Held by pointer so that reset() can destroy the sender while the reader lives on.
    auto tx = std::make_unique<base::WatchSender<int>>(0);
    auto rx = tx->subscribe(ex);
    // The watch starts at 0, so sending 0 is no change.
    EXPECT_FALSE(tx->send_if_changed(0));
    EXPECT_TRUE(tx->send_if_changed(5));
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow_and_update(), 5);
    EXPECT_FALSE(tx->send_if_changed(5));
    tx.reset();
    EXPECT_FALSE(co_await rx.changed());
  });
}

TEST(Channel, AReceiverAbortsTheTasksThatFeedIt) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = base::channel<int>(ex, 4);
    auto ended = std::make_shared<bool>(false);
    // Sends one value and then idles; its guard tells when it is gone.
    rx.own(base::Task<void>::spawn(ex, [](base::Sender<int> s, std::shared_ptr<bool> ended) -> asio::awaitable<void> {
      struct Guard {
        std::shared_ptr<bool> ended;
        // Runs when the coroutine frame goes, whether the body finished or was aborted.
        ~Guard() { *ended = true; }
      } guard{ended};
      s.try_send(1);
      // Far longer than the polling below, which makes 500 rounds of 2 ms, about a second. A flag
      // set within that time therefore comes from the abort and not from the pause running out.
      co_await pause(co_await asio::this_coro::executor, 5'000);
    }(std::move(tx), ended)));
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_FALSE(*ended);
    { auto gone = std::move(rx); }
    for (int i = 0; i < 500 && !*ended; ++i) co_await pause(ex, 2);
    EXPECT_TRUE(*ended);
  });
}

TEST(Oneshot, DeliversOneValueOrTellsThatNoneWillCome) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = base::oneshot<std::string>(ex);
    // A wait that gives up early does not lose the reply.
    auto first = co_await (rx.recv() || pause(ex, 5));
    // Index 1 again: the pause won and recv() was cancelled before any reply was sent.
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(tx.send("reply"));
    EXPECT_EQ(co_await rx.recv(), "reply");
    // Once the reply is taken, a further recv() gives nothing instead of waiting, and a second
    // send is refused.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_FALSE(tx.send("again"));

    auto [unused_tx, unused_rx] = base::oneshot<std::string>(ex);
    { auto dropped = std::move(unused_tx); }
    EXPECT_EQ(co_await unused_rx.recv(), std::nullopt);

    auto [late_tx, late_rx] = base::oneshot<std::string>(ex);
    { auto dropped = std::move(late_rx); }
    EXPECT_FALSE(late_tx.send("nobody"));
  });
}

}  // namespace
