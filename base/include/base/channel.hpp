#pragma once
// Channels between tasks: bounded and unbounded queues, a one-shot value, a flag set once and
// a watched value. The queues have owner semantics: the receiver sees the end after every value
// already queued once all senders are gone, and senders fail once the receiver is gone.
// Every wait may be cancelled (for example by a time limit) without losing a value. Asio
// 1.81's own channels cannot serve here: a cancelled receive leaves them refusing sends,
// and closing one drops its queued values; so each wait here parks on a fresh one-slot
// notification that is thrown away afterwards.
#include "base/runtime.hpp"
#include "base/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace base {

namespace asio = boost::asio;

namespace detail {

using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A context being torn down has dropped its waiting operations already: nothing is woken then.
inline void wake(std::shared_ptr<Notify>& waiter) {
  if (waiter && running(waiter->get_executor())) waiter->try_send(boost::system::error_code{});
  waiter.reset();
}

// Parks until `waiter` is woken; a cancelled wait unregisters itself through `forget`.
template <class Forget>
asio::awaitable<void> park(const std::shared_ptr<Notify>& waiter, Forget forget) {
  auto [ec] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    forget();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

template <class T>
struct ChannelState {
  ChannelState(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}
  asio::any_io_executor executor;
  std::size_t capacity;
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_gone = false;
  std::shared_ptr<Notify> receiver_waiting;
  std::deque<std::shared_ptr<Notify>> senders_waiting;

  void wake_one_sender() {
    if (senders_waiting.empty()) return;
    wake(senders_waiting.front());
    senders_waiting.pop_front();
  }
};

}  // namespace detail

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

template <class T>
class Sender {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits while the channel is full; false once the receiver is gone.
  asio::awaitable<bool> send(T value) const {
    if (!state_) co_return false;
    for (;;) {
      std::shared_ptr<detail::Notify> waiter;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) co_return false;
        if (state_->queue.size() < state_->capacity) {
          state_->queue.push_back(std::move(value));
          detail::wake(state_->receiver_waiting);
          co_return true;
        }
        waiter = std::make_shared<detail::Notify>(state_->executor, 1);
        state_->senders_waiting.push_back(waiter);
      }
      co_await detail::park(waiter, [&] {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->senders_waiting, waiter);
        // The wake-up this waiter may have taken belongs to the next one.
        state_->wake_one_sender();
      });
    }
  }

  // Never waits; false when the channel is full or the receiver is gone.
  bool try_send(T value) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(value));
    detail::wake(state_->receiver_waiting);
    return true;
  }

  bool valid() const { return state_ != nullptr; }

  // Drops this sending end now.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) detail::wake(state_->receiver_waiting);
    }
    state_.reset();
  }

private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), feeders_(std::move(other.feeders_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      feeders_ = std::move(other.feeders_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  // Keeps a task that feeds this channel; it is aborted when the receiver goes away.
  void own(Task<void> feeder) { feeders_.push_back(std::move(feeder)); }

  // The next value, or nothing once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    if (!state_) co_return std::nullopt;
    for (;;) {
      std::shared_ptr<detail::Notify> waiter;
      {
        std::lock_guard lock(state_->mutex);
        if (auto value = take()) co_return std::move(*value);
        if (state_->senders == 0) co_return std::nullopt;
        waiter = std::make_shared<detail::Notify>(state_->executor, 1);
        state_->receiver_waiting = waiter;
      }
      co_await detail::park(waiter, [&] {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_waiting == waiter) state_->receiver_waiting.reset();
      });
    }
  }

  // Outer empty: nothing ready yet. Inner empty: the channel has ended.
  std::optional<std::optional<T>> try_recv() {
    if (!state_) return std::optional<T>();
    std::lock_guard lock(state_->mutex);
    if (auto value = take()) return std::optional<T>(std::move(*value));
    if (state_->senders == 0) return std::optional<T>();
    return std::nullopt;
  }

private:
  // With the lock held.
  std::optional<T> take() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->wake_one_sender();
    return value;
  }

  void release() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->queue.clear();
      for (auto& waiter : state_->senders_waiting) detail::wake(waiter);
      state_->senders_waiting.clear();
    }
    state_.reset();
    feeders_.clear();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::vector<Task<void>> feeders_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::move(executor), capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// One value handed over once, such as the reply to a request.
template <class T>
class OneshotSender {
public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}

  // False when the receiver is gone. The sender is used up either way; dropping it unused
  // tells the receiver that no value will come.
  bool send(T value) {
    const bool sent = tx_.try_send(std::move(value));
    tx_.reset();
    return sent;
  }

private:
  Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  // The value, or nothing once the sender went without sending.
  asio::awaitable<std::optional<T>> recv() { return rx_.recv(); }

private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(asio::any_io_executor executor) {
  auto [tx, rx] = channel<T>(std::move(executor), 1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

// A flag set once, from any thread, that tasks can wait for.
class Signal {
public:
  void set() {
    std::lock_guard lock(state_->mutex);
    state_->set = true;
    for (auto& waiter : state_->waiting) detail::wake(waiter);
    state_->waiting.clear();
  }

  asio::awaitable<void> wait() const {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<detail::Notify> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->set) co_return;
      waiter = std::make_shared<detail::Notify>(executor, 1);
      state_->waiting.push_back(waiter);
    }
    co_await detail::park(waiter, [&] {
      std::lock_guard lock(state_->mutex);
      std::erase(state_->waiting, waiter);
    });
  }

private:
  struct State {
    std::mutex mutex;
    bool set = false;
    std::vector<std::shared_ptr<detail::Notify>> waiting;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Notify>> waiting;

  void wake_all() {
    for (auto& waiter : waiting) wake(waiter);
    waiting.clear();
  }
};

}  // namespace detail

// The reading side of a watched value: the latest value and a wake-up on each change.
template <class T>
class WatchReceiver {
public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, asio::any_io_executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // The current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // True once the sender is gone: the value can no longer change.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits for a value not yet seen; false once the sender is gone.
  asio::awaitable<bool> changed() {
    for (;;) {
      std::shared_ptr<detail::Notify> waiter;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) co_return true;
        if (state_->closed) co_return false;
        waiter = std::make_shared<detail::Notify>(executor_, 1);
        state_->waiting.push_back(waiter);
      }
      co_await detail::park(waiter, [&] {
        std::lock_guard lock(state_->mutex);
        std::erase(state_->waiting, waiter);
      });
    }
  }

private:
  std::shared_ptr<detail::WatchState<T>> state_;
  asio::any_io_executor executor_;
  std::uint64_t seen_ = 0;
};

// The writing side of a watched value.
template <class T>
class WatchSender {
public:
  explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all();
  }

  WatchReceiver<T> subscribe(asio::any_io_executor executor) { return WatchReceiver<T>(state_, std::move(executor)); }

  // Stores `value` and wakes the readers only when it differs from the current one.
  bool send_if_changed(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->value == value) return false;
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all();
    return true;
  }

  T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace base
