#include "glib_bridge/worker.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace glib_bridge {

namespace {

struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t count = 0;
};

// Never destroyed: work the process stopped waiting for still ends through it.
Running& running() {
  static auto* state = new Running;
  return *state;
}

}  // namespace

namespace detail {

void worker_started() {
  std::lock_guard lock(running().mutex);
  ++running().count;
}

void worker_ended() {
  auto& state = running();
  std::lock_guard lock(state.mutex);
  if (--state.count == 0) state.ended.notify_all();
}

}  // namespace detail

bool wait_for_workers(std::chrono::milliseconds limit) {
  auto& state = running();
  std::unique_lock lock(state.mutex);
  return state.ended.wait_for(lock, limit, [&] { return state.count == 0; });
}

}  // namespace glib_bridge
