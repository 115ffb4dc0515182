// Blocking work on a GLib worker thread, its result back on the main thread: to a callback, to a
// waiting coroutine, and to nobody once that coroutine was aborted.
#include "glib_bridge/worker.hpp"
#include "main_loop.hpp"

#include "base/task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using glib_bridge::testing::run_main;

std::thread::id here() { return std::this_thread::get_id(); }

class Worker : public ::testing::Test {
protected:
  glib_bridge::MainContext main;
  asio::any_io_executor gtk = main.get_executor();
  std::thread::id gtk_thread = here();
};

TEST_F(Worker, TheResultOrItsAbsenceComesBackOnTheMainThread) {
  run_main(main, [&]() -> asio::awaitable<void> {
    std::thread::id worked_on;
    std::function<int()> work = [&] {
      worked_on = here();
      return 7;
    };
    auto value = co_await glib_bridge::in_worker(std::move(work));
    EXPECT_EQ(here(), gtk_thread);
    EXPECT_NE(worked_on, gtk_thread);
    EXPECT_EQ(value, 7);
    std::function<int()> throwing = []() -> int { throw std::runtime_error("no"); };
    EXPECT_EQ(co_await glib_bridge::in_worker(std::move(throwing)), std::nullopt);

    // The callback form, as the settings pages use it.
    std::promise<std::pair<std::thread::id, std::optional<int>>> called;
    glib_bridge::run_in_worker<int>([] { return 8; }, [&](std::optional<int> result) {
      called.set_value({here(), result});
    });
    auto answer = called.get_future();
    while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      co_await asio::post(gtk, asio::use_awaitable);
    }
    EXPECT_EQ(answer.get(), std::make_pair(gtk_thread, std::optional<int>(8)));
  }());
}

// A daemon that stops does not wait for a download or a lock: the waiting task ends at once;
// the process waits for the work itself before it ends.
TEST_F(Worker, AnAbortedWaitEndsAtOnceAndTheLateResultIsFreed) {
  run_main(main, [&]() -> asio::awaitable<void> {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::mutex mutex;
    bool made = false;
    std::weak_ptr<int> late;
    auto waiter = base::Task<bool>::spawn(gtk, [&]() -> asio::awaitable<bool> {
      std::function<std::shared_ptr<int>()> work = [&, released] {
        released.wait();
        auto value = std::make_shared<int>(1);
        std::lock_guard lock(mutex);
        late = value;
        made = true;
        return value;
      };
      auto result = co_await glib_bridge::in_worker(std::move(work));
      co_return result.has_value();
    }());
    co_await asio::post(gtk, asio::use_awaitable);
    waiter.abort();
    // Still held by the worker: only the abort can have ended the wait, which threw.
    EXPECT_EQ(co_await waiter.wait(), std::nullopt);
    // A process on its way out still sees the work running, and learns when it has ended.
    EXPECT_FALSE(glib_bridge::wait_for_workers(std::chrono::milliseconds(50)));

    release.set_value();
    EXPECT_TRUE(glib_bridge::wait_for_workers(std::chrono::seconds(60)));
    // The result made after the abort is freed once its completion comes back.
    for (bool freed = false; !freed;) {
      co_await asio::post(gtk, asio::use_awaitable);
      std::lock_guard lock(mutex);
      freed = made && late.expired();
    }
  }());
}

}  // namespace
