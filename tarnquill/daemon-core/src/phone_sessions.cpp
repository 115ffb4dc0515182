/*
 * Keeps one live session task per serial in running_ and moves a replaced or stopped one to
 * ending_, where it stays while it closes its session. stop_all gathers both groups, aborts them
 * and waits.
 */
#include "daemon/core/phone_sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnquill::daemon {

using namespace boost::asio::experimental::awaitable_operators;

PhoneSessions::PhoneSessions(asio::any_io_executor executor, SessionDeps deps, SessionTimings timings)
    : executor_(executor), deps_(std::move(deps)), timings_(timings), ending_(executor) {}

void PhoneSessions::start(const std::string& serial) {
  // The new task can overlap the older one's close; the registry's insertion numbers keep the
  // older from removing the newer entry.
  auto task = base::Task<void>::spawn(executor_, phone_session(serial, deps_, timings_));
  if (auto older = running_.find(serial); older != running_.end()) {
    older->second.abort();
    ending_.adopt(std::move(older->second));
    older->second = std::move(task);
  } else {
    running_.emplace(serial, std::move(task));
  }
}

bool PhoneSessions::stop(const std::string& serial) {
  auto node = running_.extract(serial);
  if (!node) return false;
  node.mapped().abort();
  ending_.adopt(std::move(node.mapped()));
  return true;
}

asio::awaitable<void> PhoneSessions::stop_all(std::chrono::milliseconds limit) {
  for (auto& [serial, task] : running_) ending_.adopt(std::move(task));
  running_.clear();
  ending_.abort();
  auto tasks = ending_.take();
  // One deadline covers all the waits together: with a limit of 5 s, a first task that takes 3 s
  // leaves 2 s for the rest.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  for (auto& task : tasks) {
    // as_tuple makes the timer return its error code instead of throwing; index 1 means the
    // deadline came first.
    auto ended = co_await (task.wait() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ended.index() == 1) co_return;
  }
}

}  // namespace tarnquill::daemon
