#pragma once
// Running a coroutine to its end in a test.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <utility>

// An assertion that ends the coroutine it fails in.
#define CO_ASSERT(cond)        \
  do {                         \
    bool ok_ = bool(cond);     \
    EXPECT_TRUE(ok_) << #cond; \
    if (!ok_) co_return;       \
  } while (0)

namespace test_support {

// Runs `task` on `io` until nothing is left to do and hands back its result; the test fails
// when the task stopped before its end.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "the coroutine stopped before its end";
    if constexpr (std::is_void_v<T>)
      return;
    else
      throw std::runtime_error("the coroutine stopped before its end");
  }
  return done.get();
}

// Runs `body(executor)` on an io_context of its own.
template <class F>
void run(F body) {
  boost::asio::io_context io;
  run(io, [&]() -> boost::asio::awaitable<void> { co_await body(io.get_executor()); }());
}

}  // namespace test_support
