#pragma once
// The session tasks of the phones in full mode, one per serial. A task replaced or stopped is
// aborted and kept until it has closed its session, so that the way out waits for it too.
#include "daemon/core/phone_session.hpp"
#include "daemon/core/task_set.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <string>

namespace tarnquill::daemon {

class PhoneSessions {
public:
  PhoneSessions(asio::any_io_executor executor, SessionDeps deps, SessionTimings timings = {});

  // Spawns the phone's session task, aborting an older one of the same serial.
  void start(const std::string& serial);
  // Aborts the phone's task; false when none ran.
  bool stop(const std::string& serial);
  // Aborts every task and waits up to `limit` for all of them, the replaced ones too, to end:
  // each aborted task closes its session, its forwards removed, before it ends.
  asio::awaitable<void> stop_all(std::chrono::milliseconds limit);

private:
  asio::any_io_executor executor_;
  SessionDeps deps_;
  SessionTimings timings_;
  std::map<std::string, base::Task<void>> running_;
  TaskSet ending_;
};

}  // namespace tarnquill::daemon
