#pragma once
// Running a test body as a coroutine on its own io_context.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>

// An assertion that ends the coroutine it fails in.
#define CO_ASSERT(cond)        \
  do {                         \
    bool ok_ = bool(cond);     \
    EXPECT_TRUE(ok_) << #cond; \
    if (!ok_) co_return;       \
  } while (0)

namespace testing_support {

// Runs `body(executor)` to its end; the test fails when it stopped early.
template <class F>
void run(F body) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await body(io.get_executor()); done = true; },
      [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace testing_support
