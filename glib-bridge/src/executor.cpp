#include "glib_bridge/executor.hpp"

#include <stdexcept>
#include <vector>

namespace glib_bridge {

namespace detail {

namespace {

std::mutex main_mutex;
// Every living state over the process's main context, oldest first.
std::vector<std::weak_ptr<ContextState>> main_states;

}  // namespace

ContextState::ContextState(GMainContext* context) : context_(g_main_context_ref(context)) {}

ContextState::~ContextState() {
  stop();
  g_main_context_unref(context_);
}

void ContextState::submit(Op* op, bool may_run_inline) {
  std::unique_ptr<Op> owned(op);
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    return;  // `owned` drops the work here
  }
  // Not g_main_context_invoke: besides running inline on the owner, it also runs the work on
  // any thread whose default context this is whenever nobody iterates it (before the loop
  // starts, after it ended), which would put GTK-side code on a runtime thread.
  if (may_run_inline && g_main_context_is_owner(context_)) {
    lock.unlock();
    owned->run();
    return;
  }
  owned->owner = this;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, dispatch, owned.get(), destroy);
  pending_.emplace(owned.release(), source);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void ContextState::stop() {
  std::vector<GSource*> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [op, source] : pending_) dropped.push_back(g_source_ref(source));
    pending_.clear();
  }
  // Outside the lock: destroying the work may post more, which is dropped at once.
  for (GSource* source : dropped) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  // Strands still holding queued work and channel operations still waiting on this context
  // would keep their coroutines (and this state) alive for good.
  shutdown();
}

gboolean ContextState::dispatch(gpointer data) {
  auto* op = static_cast<Op*>(data);
  {
    std::lock_guard lock(op->owner->mutex_);
    // Gone from the table: stop() is dropping it on another thread.
    if (op->owner->pending_.erase(op) == 0) return G_SOURCE_REMOVE;
  }
  op->run();
  return G_SOURCE_REMOVE;
}

void ContextState::destroy(gpointer data) { delete static_cast<Op*>(data); }

}  // namespace detail

MainContext::MainContext(GMainContext* context) {
  GMainContext* chosen = context ? g_main_context_ref(context) : g_main_context_ref_thread_default();
  state_ = std::make_shared<detail::ContextState>(chosen);
  g_main_context_unref(chosen);
  if (chosen == g_main_context_default()) {
    std::lock_guard lock(detail::main_mutex);
    detail::main_states.push_back(state_);
  }
}

MainContext::~MainContext() {
  {
    std::lock_guard lock(detail::main_mutex);
    std::erase_if(detail::main_states, [this](const std::weak_ptr<detail::ContextState>& s) {
      return s.expired() || s.lock() == state_;
    });
  }
  state_->stop();
}

Executor main_executor() {
  std::lock_guard lock(detail::main_mutex);
  for (const auto& weak : detail::main_states) {
    if (auto state = weak.lock()) return Executor(std::move(state));
  }
  throw std::logic_error("no GLib main context is bridged");
}

}  // namespace glib_bridge
