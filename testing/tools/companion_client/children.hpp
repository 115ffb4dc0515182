#pragma once
// Coroutines that belong to one owner and run on exactly the owner's executor (in load mode a
// strand of a multi-threaded context), so that they share the owner's state without locks.
// The owner awaits them before it ends; dropping them with some still running aborts those.
#include "common.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <list>
#include <memory>

namespace companion_client {

class Children {
 public:
  explicit Children(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() { abort(); }

  // Starts `body` on the owner's executor. Call only from that executor.
  void spawn(awaitable<void> body) {
    // An ended child's entry goes only now: its signal stays in place while its completion runs.
    state_->children.remove_if([](const Child& c) { return c.done; });
    auto& child = state_->children.emplace_back();
    ++state_->running;
    asio::co_spawn(state_->ex, std::move(body),
                   asio::bind_cancellation_slot(child.signal.slot(), [state = state_, &child](std::exception_ptr) {
                     child.done = true;
                     --state->running;
                     state->ended.cancel();
                   }));
  }

  std::size_t running() const { return state_->running; }

  // Asks every running child to stop at its next suspension point.
  void abort() {
    // A stopped context has dropped its pending operations: there is nothing left to cancel.
    if (stopped(state_->ex)) return;
    for (auto& c : state_->children)
      if (!c.done) c.signal.emit(asio::cancellation_type::terminal);
  }

  // Completes when no child runs; one waiter at a time.
  awaitable<void> join() {
    const auto state = state_;
    while (state->running > 0) {
      state->ended.expires_at(Clock::time_point::max());
      co_await state->ended.async_wait(use_tuple);
    }
  }

 private:
  static bool stopped(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->context().stopped();
    if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
      return s->get_inner_executor().context().stopped();
    return false;
  }

  struct Child {
    asio::cancellation_signal signal;
    bool done = false;
  };
  struct State {
    explicit State(asio::any_io_executor e) : ex(e), ended(e) {}
    asio::any_io_executor ex;
    std::list<Child> children;
    std::size_t running = 0;
    asio::steady_timer ended;
  };

  std::shared_ptr<State> state_;
};

}  // namespace companion_client
