#pragma once
// The process's one asynchronous runtime: a multi-threaded Asio context on which every
// asynchronous operation runs as a C++20 coroutine, and a pool for blocking work.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace base {

namespace asio = boost::asio;

// False once the executor's io_context was stopped. While the context is torn down its
// services have already dropped their queued and waiting operations: nothing may be posted
// and no channel may hand a value to a waiting operation.
inline bool running(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return !io->context().stopped();
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return running(strand->get_inner_executor());
  }
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return !strand->get_inner_executor().context().stopped();
  }
  return true;
}

// A strand of its own over the context behind `ex` (unwrapping `ex` when it is a strand), for
// a task spawned from anywhere. Every coroutine runs on a strand: the branches of a
// `a || b` wait complete and cancel one another, which must not happen on two threads at once.
inline asio::strand<asio::any_io_executor> fresh_strand(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(asio::any_io_executor(s->get_inner_executor()));
  }
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return asio::make_strand(s->get_inner_executor());
  return asio::make_strand(ex);
}

class Runtime {
public:
  // `workers` 0 means one per available processor.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }
  // Where blocking work runs, off the workers.
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs `task` on a strand of its own on the workers and blocks the calling thread until it finishes.
  // Exceptions thrown by the task are rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      return asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future).get();
    } else {
      // co_spawn needs a default value of T; boxing it lifts that for results such as
      // Result<socket, E>.
      return *asio::co_spawn(asio::make_strand(context_), boxed(std::move(task)), asio::use_future).get();
    }
  }

  // Stops the workers and joins them; pending work is dropped.
  void shutdown();

private:
  template <class T>
  static asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace base
