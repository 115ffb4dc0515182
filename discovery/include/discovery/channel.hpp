#pragma once
// Channels between tasks with owner semantics: the receiver sees the end after every value
// already queued once all senders are gone, and senders fail once the receiver is gone.
// Asio's own channel drops queued values on close and can strand a waiting sender, so the
// end travels as an empty message and a dropped receiver leaves a drainer behind.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace discovery {

namespace asio = boost::asio;

namespace detail {

template <class T>
struct ChannelState {
  using Inner = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
  ChannelState(asio::any_io_executor ex, std::size_t capacity) : executor(ex), inner(ex, capacity) {}
  asio::any_io_executor executor;
  Inner inner;
  std::atomic<std::size_t> senders{1};
  std::atomic<bool> receiver_gone{false};
};

}  // namespace detail

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

template <class T>
class Sender {
public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1);
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full; false once the receiver is gone.
  asio::awaitable<bool> send(T value) {
    if (!state_ || state_->receiver_gone.load()) co_return false;
    auto [ec] = co_await state_->inner.async_send(boost::system::error_code{}, std::optional<T>(std::move(value)),
                                                  asio::as_tuple(asio::use_awaitable));
    co_return !ec && !state_->receiver_gone.load();
  }

  // Never waits; false when the channel is full or the receiver is gone.
  bool try_send(T value) {
    if (!state_ || state_->receiver_gone.load()) return false;
    return state_->inner.try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
  }

  bool receiver_gone() const { return !state_ || state_->receiver_gone.load(); }

  // Drops this sending end now.
  void reset() {
    release();
    state_.reset();
  }

private:
  void release() {
    if (!state_ || state_->senders.fetch_sub(1) != 1) return;
    if (state_->inner.try_send(boost::system::error_code{}, std::optional<T>())) return;
    // Full: the end waits behind the queued values.
    asio::co_spawn(
        state_->executor,
        [](std::shared_ptr<detail::ChannelState<T>> s) -> asio::awaitable<void> {
          co_await s->inner.async_send(boost::system::error_code{}, std::optional<T>(),
                                       asio::as_tuple(asio::use_awaitable));
        }(state_),
        asio::detached);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), ended_(other.ended_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      ended_ = other.ended_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  explicit operator bool() const { return state_ != nullptr; }

  // The next value, or nothing once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    if (!state_ || ended_) co_return std::nullopt;
    auto [ec, value] = co_await state_->inner.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec || !value) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(value);
  }

  // Outer empty: nothing ready yet. Inner empty: the channel has ended.
  std::optional<std::optional<T>> try_recv() {
    if (!state_ || ended_) return std::optional<T>();
    std::optional<std::optional<T>> out;
    state_->inner.try_receive([&](boost::system::error_code ec, std::optional<T> value) {
      if (ec || !value) {
        ended_ = true;
        out.emplace();
      } else {
        out.emplace(std::move(value));
      }
    });
    return out;
  }

private:
  void release() {
    if (!state_) return;
    state_->receiver_gone.store(true);
    if (!ended_) {
      // Takes whatever senders still push until the last one is gone, so none waits forever.
      asio::co_spawn(
          state_->executor,
          [](std::shared_ptr<detail::ChannelState<T>> s) -> asio::awaitable<void> {
            for (;;) {
              auto [ec, value] = co_await s->inner.async_receive(asio::as_tuple(asio::use_awaitable));
              if (ec || !value) co_return;
            }
          }(state_),
          asio::detached);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  bool ended_ = false;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor, capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

namespace detail {

template <class T>
struct WatchState {
  using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::weak_ptr<Notify>> readers;
};

}  // namespace detail

// The reading side of a watched value: the latest value and a wake-up on each change.
template <class T>
class WatchReceiver {
public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, asio::any_io_executor executor)
      : state_(std::move(state)), notify_(std::make_shared<typename detail::WatchState<T>::Notify>(executor, 1)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    state_->readers.push_back(notify_);
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The current value, marked as seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Waits for a value not yet seen; false once the sender is gone.
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) co_return true;
        if (state_->closed) co_return false;
      }
      auto [ec] = co_await notify_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    }
  }

private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<typename detail::WatchState<T>::Notify> notify_;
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
    wake();
  }

  WatchReceiver<T> subscribe(asio::any_io_executor executor) { return WatchReceiver<T>(state_, executor); }

  // Stores `value` and wakes the readers only when it differs from the current one.
  bool send_if_changed(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->value == value) return false;
    state_->value = std::move(value);
    ++state_->version;
    wake();
    return true;
  }

  T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

private:
  void wake() {
    std::erase_if(state_->readers, [](const auto& weak) {
      auto notify = weak.lock();
      if (!notify) return true;
      notify->try_send(boost::system::error_code{});
      return false;
    });
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace discovery
