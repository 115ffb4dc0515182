#pragma once
// Blocking work (a file under another process's lock, a probe, a download) off the GTK thread:
// a GLib worker thread runs it and its result comes back on the main context, to a callback or
// to a coroutine waiting there.
//
//   glib_bridge::run_in_worker<Status>([port] { return probe(port); },
//                                      [](std::optional<Status> status) { ... });   // GTK thread
//   std::function<Status()> work = [port] { return probe(port); };
//   auto status = co_await glib_bridge::in_worker(std::move(work));
#include <gio/gio.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace glib_bridge {

namespace asio = boost::asio;

namespace detail {
void worker_started();
void worker_ended();
}  // namespace detail

// Waits at most `limit` until no work of run_in_worker runs any more; whether none does. A process
// ends only after this: work still running while the process tears down its libraries uses them
// after their end.
bool wait_for_workers(std::chrono::milliseconds limit);

// Runs `work` on a GLib worker thread, then `done` with its result on the thread-default main
// context of the calling thread (on the GTK thread, the main context); nothing when the work
// threw.
template <class T>
void run_in_worker(std::function<T()> work, std::function<void(std::optional<T>)> done) {
  struct Job {
    std::function<T()> work;
    std::function<void(std::optional<T>)> done;
    std::optional<T> result;
  };
  // Owned by the task's data until the completion, which takes it.
  auto* job = new Job{std::move(work), std::move(done), std::nullopt};
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        job->done(std::move(job->result));
      },
      job);
  g_task_set_task_data(task, job, nullptr);
  detail::worker_started();
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    try {
      job->result.emplace(job->work());
    } catch (...) {
      // No value: `done` learns it from the empty result.
    }
    detail::worker_ended();
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

namespace detail {

struct InWorker {
  template <class Handler, class T>
  void operator()(Handler handler, std::function<T()> work) const {
    // Both ends run on the main thread: the work's completion and an abort of the waiting
    // coroutine. Whichever comes first resumes it; the other finds nothing left to do.
    struct Waiting {
      std::optional<Handler> handler;
      asio::cancellation_slot slot;

      void resume(std::exception_ptr error, std::optional<T> result) {
        if (!handler) return;
        auto resumed = std::move(*handler);
        handler.reset();
        auto executor = asio::get_associated_executor(resumed);
        asio::post(executor, [resumed = std::move(resumed), error, result = std::move(result)]() mutable {
          std::move(resumed)(error, std::move(result));
        });
      }
    };
    auto waiting = std::make_shared<Waiting>();
    waiting->slot = asio::get_associated_cancellation_slot(handler);
    waiting->handler.emplace(std::move(handler));
    if (waiting->slot.is_connected()) {
      waiting->slot.assign([weak = std::weak_ptr<Waiting>(waiting)](asio::cancellation_type) {
        if (auto w = weak.lock()) {
          w->resume(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), std::nullopt);
        }
      });
    }
    run_in_worker<T>(std::move(work), [waiting](std::optional<T> result) {
      // After an abort the slot may serve the coroutine's next wait: it is left alone.
      if (!waiting->handler) return;
      if (waiting->slot.is_connected()) waiting->slot.clear();
      waiting->resume(nullptr, std::move(result));
    });
  }
};

}  // namespace detail

// The same for a coroutine on the main context: it resumes there with the work's result, or
// nothing when the work threw. An aborted coroutine stops waiting at once (the wait throws
// operation_aborted); the work runs on and its result is dropped. The work is passed as a named value: g++ 12 destroys a temporary made
// inside a co_await expression one time too many.
template <class T>
asio::awaitable<std::optional<T>> in_worker(std::function<T()> work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<T>)>(
      detail::InWorker{}, asio::use_awaitable, std::move(work));
}

}  // namespace glib_bridge
