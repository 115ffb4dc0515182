#pragma once
// Runs a coroutine on a real GLib main loop on the test's thread.
#include "glib_bridge/executor.hpp"
#include "test_support/coro.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <thread>

namespace glib_bridge::testing {

// Runs `body` on `main` inside its loop until the body ends; the loop also quits after
// `limit_s` seconds so that a lost wake-up fails the test instead of hanging it.
inline void run_main(MainContext& main, boost::asio::awaitable<void> body, unsigned limit_s = 30) {
  GMainLoop* loop = g_main_loop_new(main.context(), FALSE);
  bool finished = false;
  boost::asio::co_spawn(main.get_executor(), std::move(body), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "the coroutine threw: " << ex.what();
      }
    }
    g_main_loop_quit(loop);
  });
  GSource* limit = g_timeout_source_new_seconds(limit_s);
  g_source_set_callback(
      limit, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop, nullptr);
  g_source_attach(limit, main.context());
  g_main_loop_run(loop);
  g_source_destroy(limit);
  g_source_unref(limit);
  g_main_loop_unref(loop);
  EXPECT_TRUE(finished) << "the coroutine did not end within the loop's limit";
}

}  // namespace glib_bridge::testing
