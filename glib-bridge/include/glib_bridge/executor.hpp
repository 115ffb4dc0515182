#pragma once
// Who owns what: the GTK main thread owns the GLib main context and every GTK and GLib object
// (windows, paintables, D-Bus objects and calls). The runtime's threads own the phone sessions,
// the link and the media readers; GStreamer's streaming threads own the decoding. Neither touches
// a GTK object: what they give the GTK thread crosses only through these executors, to a
// coroutine there awaiting a channel or a one-shot reply, or as the newest decoded frame.
//
// An Asio executor that runs work on a GLib main context, so that coroutines can live on the
// GTK thread: `asio::co_spawn(main.get_executor(), ...)` or `base::Task<T>::spawn(...)`.
//
//   glib_bridge::MainContext main;          // on the GTK thread, before the loop runs
//   auto task = base::Task<void>::spawn(main.get_executor(), gtk_side());
//   app->run();                             // the coroutine runs inside the loop
//                                           // ~MainContext drops whatever is still queued
#include <glib.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace glib_bridge {

namespace asio = boost::asio;

namespace detail {

class ContextState;

// One piece of queued work.
struct Op {
  virtual ~Op() = default;
  virtual void run() = 0;
  ContextState* owner = nullptr;
};

template <class F>
struct OpOf final : Op {
  explicit OpOf(F f) : fn(std::move(f)) {}
  void run() override { std::move(fn)(); }
  F fn;
};

// What every executor of one context shares. It is also the Asio execution context behind
// them, which keeps the services (strands, channels) that work on the context uses.
class ContextState : public asio::execution_context {
public:
  explicit ContextState(GMainContext* context);
  ~ContextState();

  GMainContext* context() const { return context_; }

  // Queues `op` as an idle source; with `may_run_inline`, runs it at once instead when this
  // thread owns the context. After stop() the op is destroyed here without running.
  void submit(Op* op, bool may_run_inline);

  // Drops the queued work and every later submission, and abandons what the context's services
  // still hold, destroying it all on this thread.
  void stop();

private:
  static gboolean dispatch(gpointer data);
  static void destroy(gpointer data);

  GMainContext* context_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::unordered_map<Op*, GSource*> pending_;
};

}  // namespace detail

class Executor {
public:
  explicit Executor(std::shared_ptr<detail::ContextState> state, bool never_blocking = false) noexcept
      : state_(std::move(state)), never_(never_blocking) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *state_; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  Executor require(asio::execution::blocking_t::never_t) const noexcept { return Executor(state_, true); }
  Executor require(asio::execution::blocking_t::possibly_t) const noexcept { return Executor(state_, false); }

  // A possibly-blocking executor runs `f` inline when this thread already owns the context
  // (a dispatch); anything else becomes an idle source, never run on the calling thread.
  template <class F>
  void execute(F&& f) const {
    state_->submit(new detail::OpOf<std::decay_t<F>>(std::forward<F>(f)), !never_);
  }

  friend bool operator==(const Executor& a, const Executor& b) noexcept {
    return a.state_ == b.state_ && a.never_ == b.never_;
  }
  friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

private:
  std::shared_ptr<detail::ContextState> state_;
  bool never_;
};

// The owner of the executors of one GLib main context. Destroying it (after the loop has ended)
// drops the work still queued there and any work posted later, running their destructors on the
// destroying thread, so nothing queued on a loop that never runs again is kept. Several may share
// one GLib context, each dropping only the work posted through its own executors: an object
// that owns one drops what it still had queued when it goes.
class MainContext {
public:
  // `context` null: the calling thread's thread-default context, which on the GTK thread is
  // the process's main context.
  explicit MainContext(GMainContext* context = nullptr);
  ~MainContext();
  MainContext(const MainContext&) = delete;
  MainContext& operator=(const MainContext&) = delete;

  Executor get_executor() const noexcept { return Executor(state_); }
  GMainContext* context() const noexcept { return state_->context(); }

  // What the destructor does, for a caller that needs it earlier.
  void stop() { state_->stop(); }

private:
  std::shared_ptr<detail::ContextState> state_;
};

// The executor of the oldest living MainContext over the process's main context (GLib's global
// default); throws std::logic_error when there is none.
Executor main_executor();

}  // namespace glib_bridge
