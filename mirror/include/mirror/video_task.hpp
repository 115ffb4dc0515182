#pragma once
// The task that reads the phone's video socket and feeds the decoding pipeline.
#include "base/task.hpp"
#include "glib_bridge/executor.hpp"
#include "mirror/error.hpp"
#include "mirror/gst.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace mirror::video {

// Connects, writes the request and feeds every packet to `source` through a KeyFrameGate until
// the first failure, which is its outcome; it has no success exit while the stream runs.
boost::asio::awaitable<mirror::Result<void>> stream_task(mirror::gst::Ptr<GstElement> source, streams::video::VideoRequest request,
                                                         std::uint16_t port);

// A running stream task. Its outcome reaches the GTK main thread through `on_done`: the
// task's result, or nothing when it was aborted. Dropping the handle aborts the task, and an
// outcome still on its way to `on_done` is dropped with it.
class VideoTask {
public:
  using OnDone = std::function<void(std::optional<mirror::Result<void>>)>;

  // On the GTK main thread: `on_done` runs on its main context.
  static VideoTask spawn(boost::asio::any_io_executor runtime, mirror::gst::Ptr<GstElement> source,
                         streams::video::VideoRequest request, std::uint16_t port, OnDone on_done);

  // Safe at any point of the task; `on_done` then gets nothing.
  void abort();

private:
  VideoTask(base::Task<void> task, std::shared_ptr<std::atomic<bool>> aborted,
            std::unique_ptr<glib_bridge::MainContext> main)
      : task_(std::move(task)), aborted_(std::move(aborted)), main_(std::move(main)) {}
  base::Task<void> task_;
  std::shared_ptr<std::atomic<bool>> aborted_;
  std::unique_ptr<glib_bridge::MainContext> main_;
};

}  // namespace mirror::video
