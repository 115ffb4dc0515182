#pragma once
// The tasks of one owner that nobody else waits for: each is kept until it ends, and the owner's
// stop aborts them all (and may wait for them).
#include "base/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace tarnquill::daemon {

class TaskSet {
public:
  explicit TaskSet(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Runs `body` on a strand of its own on the set's executor.
  void spawn(boost::asio::awaitable<void> body) { adopt(base::Task<void>::spawn(executor_, std::move(body))); }
  // Keeps a task spawned elsewhere.
  void adopt(base::Task<void> task) {
    std::erase_if(tasks_, [](const base::Task<void>& t) { return t.finished(); });
    tasks_.push_back(std::move(task));
  }
  // Each abort runs on its task's executor.
  void abort() {
    for (auto& task : tasks_) task.abort();
  }
  bool ended() const {
    return std::all_of(tasks_.begin(), tasks_.end(), [](const base::Task<void>& t) { return t.finished(); });
  }
  // Hands every task over, for a caller that waits for their ends.
  std::vector<base::Task<void>> take() { return std::exchange(tasks_, {}); }

private:
  boost::asio::any_io_executor executor_;
  std::vector<base::Task<void>> tasks_;
};

}  // namespace tarnquill::daemon
