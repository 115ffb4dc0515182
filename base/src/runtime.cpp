/*
 * Runs one io_context on a set of worker threads beside a separate four-thread pool, and ends both
 * in shutdown(), which the destructor also calls.
 */
#include "base/runtime.hpp"

namespace base {

namespace {
unsigned worker_count(unsigned asked) {
  if (asked) return asked;
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}
}  // namespace

Runtime::Runtime(unsigned workers)
    : context_(static_cast<int>(worker_count(workers))),
      guard_(asio::make_work_guard(context_)),
      blocking_(4) {
  const unsigned n = worker_count(workers);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  // Queued handlers are dropped; the joins wait only for running ones, so no worker may call this.
  context_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace base
