/*
 * Follows base::Task from spawn to its end: by value, by exception, by abort, or by losing its
 * handle. A body starts on the runtime's executor, wait() gives its value or nothing, and shared
 * atomic flags tell the test thread what happened inside. The last test adds a separate thread
 * pool and aborts a task while its job still blocks a pool thread.
 */
#include "base/task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <stdexcept>

namespace {

namespace asio = boost::asio;

asio::awaitable<void> pause(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<int> doubled(int v) {
  co_await pause(1);
  co_return v * 2;
}

asio::awaitable<int> fails() {
  co_await pause(1);
  throw std::runtime_error("boom");
}

// Idles for far longer than any test runs; `ended` is set however it ends.
asio::awaitable<void> idle(std::shared_ptr<std::atomic<bool>> ended) {
  // Lives in the coroutine, so its destructor runs on a normal end, on an exception and when the
  // coroutine is destroyed.
  struct Guard {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Guard() { *ended = true; }
  } guard{ended};
  co_await pause(5'000);
}

TEST(Task, WaitGivesTheValueOrNothingWhenTheBodyThrew) {
  base::Runtime rt(2);
  auto ok = base::Task<int>::spawn(rt.executor(), doubled(21));
  auto failed = base::Task<int>::spawn(rt.executor(), fails());
  // The body's exception does not reach the waiter: it becomes an empty optional, unlike awaiting
  // the coroutine directly.
  EXPECT_EQ(rt.block_on(ok.wait()), 42);
  EXPECT_EQ(rt.block_on(failed.wait()), std::nullopt);
  EXPECT_TRUE(ok.finished());
  // Waiting again gives the same answer; aborting an ended task changes nothing.
  ok.abort();
  EXPECT_EQ(rt.block_on(ok.wait()), 42);
}

TEST(Task, AbortEndsTheBodyAndRunsItsGuards) {
  base::Runtime rt(2);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = base::Task<void>::spawn(rt.executor(), idle(ended));
  EXPECT_FALSE(task.finished());
  task.abort();
  EXPECT_EQ(rt.block_on(task.wait()), std::nullopt);
  // Checked with no further delay: once wait() has returned, the body's guards must already have
  // run.
  EXPECT_TRUE(*ended);
}

TEST(Task, DroppingOrReplacingTheHandleAbortsTheTask) {
  base::Runtime rt(2);
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  auto task = base::Task<void>::spawn(rt.executor(), idle(first));
  // Assigning over the handle must abort the first task and leave the second running, hence a flag
  // for each.
  task = base::Task<void>::spawn(rt.executor(), idle(second));
  // Losing the handle does not wait for the end, so the flag is polled. The sleeps add up to 2
  // seconds against an idle of 5, so a flag seen in time points to the abort and not to the idle
  // running out.
  for (int i = 0; i < 1000 && !*first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  { auto gone = std::move(task); }
  for (int i = 0; i < 1000 && !*second; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(*second);
}

// Blocking work: holds its pool thread until the gate opens.
asio::awaitable<int> held(std::shared_future<void> gate, std::shared_ptr<std::atomic<bool>> running) {
  *running = true;
  // A plain blocking wait, which cancellation cannot interrupt; the job ends when the gate opens
  // and not before.
  gate.wait();
  co_return 7;
}

asio::awaitable<void> waits_on_pool(asio::any_io_executor pool, std::shared_future<void> gate,
                                    std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<std::atomic<bool>> after) {
  const int got = co_await base::on_pool(pool, held(std::move(gate), running));
  // Gives the abort a point to take effect after the job's result has arrived. A caller that
  // carried on regardless would set the flag below.
  co_await pause(1);
  *after = got == 7;
}

TEST(OnPool, ACallerAbortedWhileItsJobRunsWaitsForTheJobAndStops) {
  base::Runtime rt(2);
  asio::thread_pool pool(2);
  std::promise<void> gate;
  auto running = std::make_shared<std::atomic<bool>>(false);
  auto after = std::make_shared<std::atomic<bool>>(false);
  auto task = base::Task<void>::spawn(rt.executor(),
                                      waits_on_pool(pool.get_executor(), gate.get_future().share(), running, after));
  for (int i = 0; i < 1000 && !*running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(*running);
  // The abort reaches everything it can reach while the job still holds its thread.
  task.abort();
  // Gives the abort time to arrive while the job is still blocked; opening the gate at once could
  // let the job finish first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate.set_value();
  EXPECT_EQ(rt.block_on(task.wait()), std::nullopt);
  EXPECT_FALSE(*after);
  // Joined while the shared flags and the gate are still in scope, with the job already released.
  pool.join();
}

}  // namespace
