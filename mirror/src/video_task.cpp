#include "mirror/video_task.hpp"

#include "base/log.hpp"
#include "mirror/main_context.hpp"
#include "mirror/video_pipeline.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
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
    if (*fed && pushed++ == 0) TQ_INFO(log, "first video frame", base::log::kv("key_frame", key_frame));
  }
}

struct VideoTask::Shared {
  explicit Shared(boost::asio::any_io_executor runtime) : strand(boost::asio::make_strand(runtime)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal cancel;  // used on the strand only
  std::atomic<bool> aborted{false};
};

VideoTask VideoTask::spawn(boost::asio::any_io_executor runtime, mirror::gst::Ptr<GstElement> source,
                           streams::video::VideoRequest request, std::uint16_t port, OnDone on_done) {
  auto shared = std::make_shared<Shared>(runtime);
  // Bound on the strand, where abort() emits the signal too.
  boost::asio::post(shared->strand, [shared, source = std::move(source), request, port,
                                     on_done = std::move(on_done)]() mutable {
    boost::asio::co_spawn(
        shared->strand, stream_task(std::move(source), request, port),
        boost::asio::bind_cancellation_slot(
            shared->cancel.slot(),
            [shared, on_done = std::move(on_done)](std::exception_ptr thrown, mirror::Result<void> result) mutable {
              std::optional<mirror::Result<void>> outcome;
              if (!thrown && !shared->aborted) outcome = std::move(result);
              mirror::post_to_main([on_done = std::move(on_done), outcome = std::move(outcome)]() mutable {
                on_done(std::move(outcome));
              });
            }));
  });
  return VideoTask(std::move(shared));
}

void VideoTask::abort() {
  shared_->aborted = true;
  boost::asio::post(shared_->strand, [shared = shared_] { shared->cancel.emit(boost::asio::cancellation_type::all); });
}

}  // namespace mirror::video
