/*
 * Moves video packets from a network stream into a pipeline source on a runtime executor, and
 * reports the end on the main thread. The stream loop ends only through an error or cancellation,
 * so a finished task means that the video has stopped.
 */
#include "mirror/video_task.hpp"

#include "base/log.hpp"
#include "mirror/video_pipeline.hpp"

#include <boost/asio/post.hpp>

#include <atomic>

namespace mirror::video {

namespace {
auto& log = base::log::target("mirror::video");
}  // namespace

boost::asio::awaitable<mirror::Result<void>> stream_task(mirror::gst::Ptr<GstElement> source, streams::video::VideoRequest request,
                                                         std::uint16_t port) {
  auto stream = co_await streams::video::connect(port, request);
  if (!stream) co_return base::unexpected(mirror::Error(mirror::Error::Video{stream.error()}));
  std::uint64_t pushed = 0;
  mirror::window::KeyFrameGate gate;
  for (;;) {
    auto packet = co_await streams::video::read_packet(*stream);
    if (!packet) co_return base::unexpected(mirror::Error(mirror::Error::Video{packet.error()}));
    const bool key_frame = packet->key_frame;
    auto fed = mirror::window::feed_source(source.get(), gate, std::move(packet->data), key_frame);
    if (!fed) co_return base::unexpected(fed.error());
    // Only packets the gate admitted are counted: the short circuit leaves pushed alone for a
    // refused one, so the line is logged once, for the first packet really fed.
    if (*fed && pushed++ == 0) TQ_INFO(log, "first video frame", base::log::kv("key_frame", key_frame));
  }
}

namespace {

// Runs the stream and hands its outcome to the main thread; a task destroyed with its
// runtime, without ending, reports nothing.
boost::asio::awaitable<void> run_reporting(mirror::gst::Ptr<GstElement> source, streams::video::VideoRequest request,
                                           std::uint16_t port, glib_bridge::Executor main, VideoTask::OnDone on_done,
                                           std::shared_ptr<std::atomic<bool>> aborted) {
  std::optional<mirror::Result<void>> outcome;
  try {
    outcome = co_await stream_task(std::move(source), request, port);
  } catch (...) {
    // An exception is reported as an empty outcome, the same as an abort.
    outcome.reset();
  }
  // Covers a stream that had already ended, or ended because of the abort: its result is withheld
  // and on_done gets an empty outcome.
  if (*aborted) outcome.reset();
  boost::asio::post(main, [on_done = std::move(on_done), outcome = std::move(outcome)]() mutable {
    on_done(std::move(outcome));
  });
}

}  // namespace

VideoTask VideoTask::spawn(boost::asio::any_io_executor runtime, mirror::gst::Ptr<GstElement> source,
                           streams::video::VideoRequest request, std::uint16_t port, OnDone on_done) {
  // Shared between the handle and the coroutine, so the flag stays valid for whichever of them
  // lives longer.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto main = std::make_unique<glib_bridge::MainContext>();
  auto task = base::Task<void>::spawn(
      runtime, run_reporting(std::move(source), request, port, main->get_executor(), std::move(on_done), aborted));
  return VideoTask(std::move(task), std::move(aborted), std::move(main));
}

// The flag is raised before the task is cancelled, so a coroutine that resumes because of the
// cancellation already sees it.
void VideoTask::abort() {
  *aborted_ = true;
  task_.abort();
}

}  // namespace mirror::video
