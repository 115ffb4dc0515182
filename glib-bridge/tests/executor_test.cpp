// The executor on a real GLib main loop: where and when work runs, and what happens to work
// that is still queued when the loop is gone.
#include "glib_bridge/executor.hpp"
#include "main_loop.hpp"

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using glib_bridge::testing::run_main;

TEST(Executor, PostNeverRunsInlineAndNothingRunsOffTheMainThread) {
  glib_bridge::MainContext main;
  const asio::any_io_executor ex = main.get_executor();
  const auto main_thread = std::this_thread::get_id();

  // Before the loop runs nobody owns the context, and GLib's invoke would run this on the
  // calling thread, whose default context it is too.
  std::atomic<bool> early_ran = false;
  std::thread::id early_thread;
  std::thread([&] {
    asio::dispatch(ex, [&] {
      early_thread = std::this_thread::get_id();
      early_ran = true;
    });
  }).join();
  EXPECT_FALSE(early_ran);

  run_main(main, [&]() -> asio::awaitable<void> {
    std::vector<std::string> order;
    asio::post(ex, [&] { order.push_back("posted"); });
    asio::defer(ex, [&] { order.push_back("deferred"); });
    asio::dispatch(ex, [&] { order.push_back("dispatched"); });
    order.push_back("after");
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(order, (std::vector<std::string>{"dispatched", "after", "posted", "deferred"}));
  }());
  EXPECT_TRUE(early_ran);
  EXPECT_EQ(early_thread, main_thread);
}

// Counts its living copies and notes where the last one went.
struct Token {
  std::shared_ptr<std::atomic<int>> alive;
  std::shared_ptr<std::thread::id> ended_on;
  explicit Token(std::shared_ptr<std::atomic<int>> a, std::shared_ptr<std::thread::id> e) : alive(a), ended_on(e) { ++*alive; }
  Token(const Token& o) : alive(o.alive), ended_on(o.ended_on) { ++*alive; }
  ~Token() {
    if (--*alive == 0) *ended_on = std::this_thread::get_id();
  }
};

// `token` lives in the coroutine's frame.
asio::awaitable<void> wait_holding([[maybe_unused]] Token token, base::Receiver<int> rx, std::shared_ptr<bool> resumed) {
  co_await rx.recv();
  *resumed = true;
}

TEST(Executor, WorkQueuedAfterTheLoopEndedIsDroppedWhenTheContextGoes) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto ended_on = std::make_shared<std::thread::id>();
  auto resumed = std::make_shared<bool>(false);
  base::Runtime rt(2);
  std::optional<glib_bridge::MainContext> main(std::in_place);
  const auto ex = main->get_executor();
  auto [tx, rx] = base::channel<int>(rt.executor(), 1);
  base::Task<void> task;
  run_main(*main, [&]() -> asio::awaitable<void> {
    task = base::Task<void>::spawn(ex, wait_holding(Token(alive, ended_on), std::move(rx), resumed));
    co_await asio::post(ex, asio::use_awaitable);
  }());
  ASSERT_FALSE(task.finished());

  // The loop has quit: a runtime thread wakes the waiting task and posts plain work.
  rt.block_on([&]() -> asio::awaitable<void> {
    co_await tx.send(1);
    for (int i = 0; i < 100; ++i) {
      asio::post(ex, [t = Token(alive, ended_on)] { ADD_FAILURE() << "ran after the loop ended"; });
    }
    co_return;
  }());
  EXPECT_EQ(*alive, 101);

  main.reset();
  EXPECT_EQ(*alive, 0);
  EXPECT_EQ(*ended_on, std::this_thread::get_id());
  EXPECT_FALSE(*resumed);

  // Later work is dropped at once, on the posting thread.
  rt.block_on([&]() -> asio::awaitable<void> {
    asio::post(ex, [t = Token(alive, ended_on)] { ADD_FAILURE() << "ran after the context went"; });
    co_return;
  }());
  EXPECT_EQ(*alive, 0);
  EXPECT_NE(*ended_on, std::this_thread::get_id());
}

TEST(Executor, OwnersSharingTheMainContextEachDropOnlyTheirOwnWork) {
  glib_bridge::MainContext process;
  std::optional<glib_bridge::MainContext> window(std::in_place);
  // The oldest stays the process's, while a later owner lives and after it went.
  EXPECT_EQ(glib_bridge::main_executor(), process.get_executor());

  auto alive = std::make_shared<std::atomic<int>>(0);
  auto ended_on = std::make_shared<std::thread::id>();
  asio::post(window->get_executor(), [t = Token(alive, ended_on)] { ADD_FAILURE() << "ran after its owner went"; });
  bool process_work_ran = false;
  asio::post(process.get_executor(), [&] { process_work_ran = true; });
  window.reset();
  EXPECT_EQ(*alive, 0);
  EXPECT_EQ(*ended_on, std::this_thread::get_id());
  EXPECT_EQ(glib_bridge::main_executor(), process.get_executor());

  run_main(process, [&]() -> asio::awaitable<void> { co_await asio::post(process.get_executor(), asio::use_awaitable); }());
  EXPECT_TRUE(process_work_ran);
}

}  // namespace
