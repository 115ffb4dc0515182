/*
 * Carries video samples from an appsink to a paintable and keeps just the newest. on_new_sample
 * stores the sample under the mutex and posts a job to main_'s executor, where show_pending takes
 * it out and turns it into a texture. A slow display therefore skips frames instead of queueing
 * them.
 */
#include "mirror/newest_frame.hpp"

#include "mirror/video_pipeline.hpp"

#include <boost/asio/post.hpp>

namespace mirror::window {

std::shared_ptr<NewestFrame> NewestFrame::create() { return std::shared_ptr<NewestFrame>(new NewestFrame); }

void NewestFrame::attach(GstAppSink* sink, VideoSize video_size) {
  video_size_ = std::move(video_size);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &NewestFrame::on_new_sample;
  // The callback data is an owning pointer, so the object lives until the sink drops its
  // callbacks.
  gst_app_sink_set_callbacks(sink, &callbacks, new std::shared_ptr<NewestFrame>(shared_from_this()),
                             [](gpointer data) { delete static_cast<std::shared_ptr<NewestFrame>*>(data); });
}

void NewestFrame::stop() {
  main_.stop();
  std::lock_guard lock(mutex_);
  pending_.reset();
}

GstFlowReturn NewestFrame::on_new_sample(GstAppSink* sink, gpointer data) {
  auto& self = *static_cast<std::shared_ptr<NewestFrame>*>(data);
  mirror::gst::SamplePtr sample(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_OK;
  const Size video = self->video_size_ ? self->video_size_() : Size{};
  bool schedule = false;
  {
    std::lock_guard lock(self->mutex_);
    self->pending_ = std::move(sample);
    self->pending_video_ = video;
    // One job at a time is enough: if three samples arrive before it runs, the first posts it and
    // the third is shown.
    schedule = !self->scheduled_;
    self->scheduled_ = true;
  }
  // Weakly: queued work must not keep alive the object whose end drops it.
  if (schedule) {
    boost::asio::post(self->main_.get_executor(), [weak = std::weak_ptr<NewestFrame>(self)] {
      if (auto frame = weak.lock()) frame->show_pending();
    });
  }
  return GST_FLOW_OK;
}

void NewestFrame::show_pending() {
  mirror::gst::SamplePtr sample;
  Size video;
  {
    std::lock_guard lock(mutex_);
    // Cleared under the same lock that takes the sample, so a sample arriving right afterwards
    // posts a new job and is not left waiting.
    scheduled_ = false;
    sample = std::move(pending_);
    video = pending_video_;
  }
  if (!sample) return;
  GdkTexture* texture = texture_from_sample(sample.get());
  if (!texture) return;
  if (!video_size_) video = {gdk_texture_get_width(texture), gdk_texture_get_height(texture)};
  tq_video_paintable_set_frame(paintable_.get(), texture, video.width, video.height);
  g_object_unref(texture);
  if (observer_) observer_(GST_BUFFER_PTS(gst_sample_get_buffer(sample.get())));
}

}  // namespace mirror::window
