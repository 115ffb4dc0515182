// Awaiting across the two loops: GTK-side coroutines await runtime tasks, channels and replies
// and resume on the GTK thread; runtime coroutines await values made on the GTK thread.
#include "glib_bridge/executor.hpp"
#include "glib_bridge/run_on_main.hpp"
#include "main_loop.hpp"

#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using glib_bridge::testing::run_main;

std::thread::id here() { return std::this_thread::get_id(); }

// The fixture is built on the thread that runs the test, and run_main later iterates the GLib loop
// on that same thread, so the id taken in gtk_thread stands for the GTK side in every check.
// Member order matters: gtk is made from main, and since members are destroyed in reverse, main
// goes while rt still exists.
class AcrossLoops : public ::testing::Test {
protected:
  base::Runtime rt{2};
  glib_bridge::MainContext main;
  asio::any_io_executor gtk = main.get_executor();
  std::thread::id gtk_thread = here();
};

// An awaitable's body does not start until it is spawned or awaited, so this reports the thread of
// the executor it is spawned on, not the thread that created it.
asio::awaitable<std::thread::id> runtime_thread() { co_return here(); }

TEST_F(AcrossLoops, RuntimeWorkResumesOnTheMainThread) {
  // The lambda is called on the spot and its closure is a temporary, yet the reference captures
  // stay valid: run_main blocks until the loop quits, and the temporary lives to the end of that
  // full expression.
  run_main(main, [&]() -> asio::awaitable<void> {
    auto task = base::Task<std::thread::id>::spawn(rt.executor(), runtime_thread());
    auto ran_on = co_await task.wait();
    EXPECT_EQ(here(), gtk_thread);
    // Guards the dereference below. A coroutine cannot contain the plain return that gtest's own
    // ASSERT macros expand to.
    CO_ASSERT(ran_on.has_value());
    EXPECT_NE(*ran_on, gtk_thread);

    auto [reply_tx, reply_rx] = base::oneshot<std::string>(rt.executor());
    // The sending half moves into the handler, so the reply is made on a runtime worker while this
    // coroutine belongs to the main thread.
    asio::post(rt.executor(), [tx = std::move(reply_tx)]() mutable { tx.send("pong"); });
    EXPECT_EQ(co_await reply_rx.recv(), "pong");
    EXPECT_EQ(here(), gtk_thread);
  }());
}

// Sends 1..count; gives back whether every send was taken and where each send resumed.
asio::awaitable<bool> send_numbers(base::Sender<int> tx, int count, std::thread::id expected, bool on_main) {
  for (int i = 1; i <= count; ++i) {
    if (!co_await tx.send(i)) co_return false;
    // Compares two truths instead of two ids: with on_main false the send may resume on either of
    // the two workers, so all that can be demanded is that it is not the expected thread.
    EXPECT_EQ(here() == expected, on_main) << "send " << i;
  }
  co_return true;
}

// Adds up values until recv gives an empty optional, which takes the sender's end of the channel
// to go away. The thread is checked once more after that last recv, because a wake-up caused by
// closing must land on the right executor just like one caused by a value.
asio::awaitable<int> receive_all(base::Receiver<int> rx, std::thread::id main_thread, bool on_main) {
  int sum = 0;
  while (auto v = co_await rx.recv()) {
    sum += *v;
    EXPECT_EQ(here() == main_thread, on_main) << "after receiving " << *v;
  }
  EXPECT_EQ(here() == main_thread, on_main) << "at the end";
  co_return sum;
}

// Crosses the channel's own executor with the side that waits. In the second case, for example,
// the channel and receiver belong to the runtime and the sender runs on GTK, so the sender must
// come back to the main thread although the channel was created elsewhere.
TEST_F(AcrossLoops, ChannelWakeUpsLandOnTheWaitersOwnExecutor) {
  struct Case {
    const char* name;
    bool made_on_main;      // the executor the channel was created with
    bool receiver_on_main;  // the sender runs on the other side
  };
  const Case cases[] = {
      {"runtime channel, main receives", false, true},
      {"runtime channel, runtime receives", false, false},
      {"main channel, main receives", true, true},
      {"main channel, runtime receives", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_main(main, [&]() -> asio::awaitable<void> {
      // Capacity 1: senders wait for room too, and are woken from the other side.
      auto [tx, rx] = base::channel<int>(c.made_on_main ? gtk : rt.executor(), 1);
      auto receiver_ex = c.receiver_on_main ? gtk : rt.executor();
      auto sender_ex = c.receiver_on_main ? rt.executor() : gtk;
      auto receiver = base::Task<int>::spawn(receiver_ex, receive_all(std::move(rx), gtk_thread, c.receiver_on_main));
      // The sender is moved into the coroutine and dies with its frame, which closes the channel
      // and lets the loop in receive_all finish.
      auto sender = base::Task<bool>::spawn(sender_ex, send_numbers(std::move(tx), 50, gtk_thread, !c.receiver_on_main));
      EXPECT_EQ(co_await sender.wait(), true);
      // The numbers 1 to 50 add up to 1275, so a lost or doubled value changes the sum.
      EXPECT_EQ(co_await receiver.wait(), 50 * 51 / 2);
      EXPECT_EQ(here(), gtk_thread);
    }());
  }
}

asio::awaitable<void> send_then_end(base::Sender<int> tx) { co_await tx.send(7); }

// Has no end of its own: it returns only when a send is refused. If the refusal never came,
// run_main's time limit would end the test with a failure.
asio::awaitable<bool> send_until_refused(base::Sender<int> tx) {
  for (int i = 0;; ++i) {
    if (!co_await tx.send(i)) co_return true;
  }
}

TEST_F(AcrossLoops, ChannelsCloseFromEitherEnd) {
  run_main(main, [&]() -> asio::awaitable<void> {
    // The runtime's sender ends: the receiver on the main thread sees the value, then the end.
    auto [tx, rx] = base::channel<int>(rt.executor(), base::unbounded);
    auto feeder = base::Task<void>::spawn(rt.executor(), send_then_end(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), 7);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(here(), gtk_thread);

    // The main thread drops its receiver while the runtime's sender waits for room: the send fails.
    auto [tx2, rx2] = base::channel<int>(rt.executor(), 1);
    auto refused = base::Task<bool>::spawn(rt.executor(), send_until_refused(std::move(tx2)));
    // Receiving 0 and 1 shows that the sender is running. With room for one value, 2 can then be
    // stored but 3 has to wait.
    EXPECT_EQ(co_await rx2.recv(), 0);
    EXPECT_EQ(co_await rx2.recv(), 1);
    { auto gone = std::move(rx2); }
    // The block above moves the receiver into a local that is destroyed at the closing brace, so
    // this result depends on that destruction reaching the sender.
    EXPECT_EQ(co_await refused.wait(), true);
    EXPECT_EQ(here(), gtk_thread);
  }());
}

// Waits for a value that never comes; its guard notes the thread it ends on.
asio::awaitable<void> wait_forever(base::Receiver<int> rx, std::shared_ptr<std::thread::id> ended_on,
                                   std::shared_ptr<bool> started) {
  // The destructor runs when the coroutine's frame is unwound or destroyed, so it records the
  // thread that tore the task down.
  struct Guard {
    std::shared_ptr<std::thread::id> ended_on;
    ~Guard() { *ended_on = here(); }
  } guard{ended_on};
  *started = true;
  // The test body keeps the sending half alive, so this wait cannot end through a closed channel,
  // only through the abort.
  co_await rx.recv();
}

TEST_F(AcrossLoops, AbortingAMainSideTaskRunsItsGuardsOnTheMainThread) {
  for (const bool abort_from_runtime : {false, true}) {
    SCOPED_TRACE(abort_from_runtime ? "aborted from the runtime" : "aborted from the main thread");
    run_main(main, [&]() -> asio::awaitable<void> {
      auto [tx, rx] = base::channel<int>(rt.executor(), 1);
      auto ended_on = std::make_shared<std::thread::id>();
      // A plain bool is enough: the task that sets it and the loop that polls it both run on the
      // main thread. Each post in that loop gives the spawned task a turn.
      auto started = std::make_shared<bool>(false);
      auto task = base::Task<void>::spawn(gtk, wait_forever(std::move(rx), ended_on, started));
      while (!*started) co_await asio::post(gtk, asio::use_awaitable);
      if (abort_from_runtime) {
        // Waiting for the aborting task ensures that abort() has been called before the checks,
        // and keeps the reference to the outer task valid while it is used.
        co_await base::Task<void>::spawn(rt.executor(), [](base::Task<void>& t) -> asio::awaitable<void> {
          t.abort();
          co_return;
        }(task)).wait();
      } else {
        task.abort();
      }
      EXPECT_EQ(co_await task.wait(), std::nullopt);
      // A default-constructed id equals no running thread's id, so this also fails if the guard
      // never ran.
      EXPECT_EQ(*ended_on, gtk_thread);
    }());
  }
}

TEST_F(AcrossLoops, RuntimeCoroutinesAwaitValuesMadeOnTheMainThread) {
  run_main(main, [&]() -> asio::awaitable<void> {
    // Named: the coroutine refers to the lambda's captures.
    auto ask = [&]() -> asio::awaitable<std::string> {
      const auto runtime_thread = here();
      EXPECT_NE(runtime_thread, gtk_thread);
      auto made_on = co_await glib_bridge::run_on_main([] { return here(); });
      EXPECT_EQ(made_on, gtk_thread);
      // Compared with the main thread and not with runtime_thread, since the coroutine may resume
      // on the other worker.
      EXPECT_NE(here(), gtk_thread);

      bool ran = false;
      // The form with an explicit executor and no result. Writing to ran by reference works
      // because this coroutine stays suspended, with its frame alive, until the callable has run.
      co_await glib_bridge::run_on_main(main.get_executor(), [&] { ran = here() == gtk_thread; });
      EXPECT_TRUE(ran);

      try {
        co_await glib_bridge::run_on_main([]() -> int { throw std::runtime_error("no window"); });
        // Reached only if the exception thrown on the main thread did not travel back through the
        // co_await.
        ADD_FAILURE() << "the exception was lost";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no window");
      }
      EXPECT_NE(here(), gtk_thread);
      co_return co_await glib_bridge::run_on_main([] { return std::string("title"); });
    };
    auto asker = base::Task<std::string>::spawn(rt.executor(), ask());
    EXPECT_EQ(co_await asker.wait(), "title");
  }());
}

}  // namespace
