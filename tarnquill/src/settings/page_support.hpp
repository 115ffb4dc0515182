#pragma once
// What the webcam, diagnostics and updates pages share: a reference that keeps a widget alive
// until work on a worker thread has come back.
#include "settings/window.hpp"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>

namespace tarnquill::settings {

template <class W>
std::shared_ptr<W> hold(W& widget) {
  g_object_ref(widget.gobj());
  return std::shared_ptr<W>(&widget, [](W* w) { g_object_unref(w->gobj()); });
}

// Runs `work` on a GLib worker thread and then `done` with its result on the calling thread's
// main context (the GTK thread's); nothing when the work gave no value (it threw).
template <class T>
void run_in_worker(std::function<T()> work, std::function<void(std::optional<T>)> done) {
  struct Job {
    std::function<T()> work;
    std::function<void(std::optional<T>)> done;
    std::optional<T> result;
  };
  auto* job = new Job{std::move(work), std::move(done), std::nullopt};
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        (void)result;
        job->done(std::move(job->result));
      },
      job);
  g_task_set_task_data(task, job, nullptr);
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    try {
      job->result.emplace(job->work());
    } catch (...) {
    }
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

}  // namespace tarnquill::settings
