#pragma once
// A spawned task owned through its handle: the owner can ask whether it has ended, wait for
// its end and result, and abort it. Releasing the handle aborts the task, so a task never
// outlives the record that holds it.
#include "base/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

namespace base {

namespace asio = boost::asio;

template <class T = void>
class Task {
public:
  // What a task that returned gives back; void tasks give std::monostate.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { abort(); }

  // Runs `body` on a strand of its own on `ex`.
  static Task spawn(asio::any_io_executor ex, asio::awaitable<T> body) {
    Task task;
    auto state = std::make_shared<State>(ex);
    task.state_ = state;
    auto slot = state->signal.slot();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(state->strand, std::move(body),
                     asio::bind_cancellation_slot(slot, [state](std::exception_ptr e) {
                       state->finish(e ? std::nullopt : std::optional<Value>(std::monostate{}));
                     }));
    } else {
      asio::co_spawn(state->strand, std::move(body),
                     asio::bind_cancellation_slot(slot, [state](std::exception_ptr e, T value) {
                       state->finish(e ? std::nullopt : std::optional<Value>(std::move(value)));
                     }));
    }
    return task;
  }

  bool valid() const { return state_ != nullptr; }
  bool finished() const { return state_ && state_->done.load(); }

  // Completes when the task has ended: its value, or nothing when it was aborted or threw.
  asio::awaitable<std::optional<Value>> wait() const {
    auto state = state_;
    co_await state->ended.async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(state->mutex);
    co_return state->value;
  }

  // Asks the task to stop at its next suspension point; an ended task is not affected.
  void abort() {
    if (!state_ || state_->done.load() || !base::running(state_->strand.get_inner_executor())) return;
    asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  }

private:
  struct State {
    explicit State(asio::any_io_executor ex) : strand(base::fresh_strand(ex)), ended(ex, 1) {}

    void finish(std::optional<Value> v) {
      {
        std::lock_guard lock(mutex);
        value = std::move(v);
      }
      done.store(true);
      // A closed channel answers every present and future receive at once.
      ended.close();
    }

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::optional<Value> value;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
  };

  std::shared_ptr<State> state_;
};

// Runs `job` (blocking work) on `pool`; the caller resumes on its own executor with the result.
// The job is never cancelled with its caller: Asio 1.26 rethrows out of the pool thread, ending
// the process, when a spawned coroutine is cancelled while it runs its last step, and blocking
// work cannot be interrupted anyway. A cancelled caller waits for the job, then stops at its
// next co_await.
template <class T>
asio::awaitable<T> on_pool(asio::any_io_executor pool, asio::awaitable<T> job) {
  return asio::co_spawn(std::move(pool), std::move(job),
                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace base
