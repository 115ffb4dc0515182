#pragma once
// A runtime coroutine asks the GTK thread for a value:
//
//   auto title = co_await glib_bridge::run_on_main([window] { return window->get_title(); });
//
// The function runs on the main context and the awaiting coroutine resumes on its own executor.
#include "glib_bridge/executor.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace glib_bridge {

namespace detail {

template <class R>
using Boxed = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

struct RunOnMain {
  template <class Handler, class F>
  void operator()(Handler handler, Executor main, F fn) const {
    using R = std::invoke_result_t<F&>;
    // Keeps the awaiting side's context from running out of work while the main thread works.
    auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(main, [handler = std::move(handler), back = std::move(back), fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      std::optional<Boxed<R>> value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(back, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  }
};

}  // namespace detail

// Runs `fn` on `main` and gives back its result (or rethrows what it threw). `fn` runs even
// when the awaiting coroutine is cancelled meanwhile; once `main` has stopped it never runs and
// the awaiting coroutine is dropped with it.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on_main(Executor main, F fn) {
  using R = std::invoke_result_t<F&>;
  auto value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<detail::Boxed<R>>)>(
      detail::RunOnMain{}, asio::use_awaitable, std::move(main), std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// The same on the process's main context (main_executor()).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on_main(F fn) {
  return run_on_main(main_executor(), std::move(fn));
}

}  // namespace glib_bridge
