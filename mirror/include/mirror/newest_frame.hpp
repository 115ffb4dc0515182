#pragma once
// The newest decoded frame on its way from GStreamer's streaming thread to the GTK main thread,
// which shows it with a paintable of its own. A frame that comes before the main thread took
// the last one replaces it, so a slow main thread skips frames instead of queueing them.
#include "glib_bridge/executor.hpp"
#include "mirror/gst.hpp"
#include "mirror/layout.hpp"
#include "mirror/video_paintable.h"

#include <gst/app/gstappsink.h>

#include <functional>
#include <memory>
#include <mutex>

namespace mirror::window {

class NewestFrame : public std::enable_shared_from_this<NewestFrame> {
public:
  // Asked on the streaming thread as each frame comes: the video size the frame shows (before
  // any scaling). Without it, the frame's own size.
  using VideoSize = std::function<Size()>;
  // Called on the main thread right after a frame's texture is set, with the time stamp of the
  // frame's buffer.
  using Observer = std::function<void(GstClockTime pts)>;

  // On the GTK main thread: frames are shown on its main context.
  static std::shared_ptr<NewestFrame> create();
  NewestFrame(const NewestFrame&) = delete;
  NewestFrame& operator=(const NewestFrame&) = delete;

  // Takes every frame `sink` delivers from now on; the sink keeps this alive. Before it plays.
  void attach(GstAppSink* sink, VideoSize video_size = {});
  // Before the first frame.
  void set_observer(Observer observer) { observer_ = std::move(observer); }
  TqVideoPaintable* paintable() const { return paintable_.get(); }
  // Main thread: the frame on its way and every later one are dropped.
  void stop();

private:
  NewestFrame() = default;
  static GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data);
  void show_pending();

  std::mutex mutex_;
  mirror::gst::SamplePtr pending_;
  Size pending_video_;
  bool scheduled_ = false;
  VideoSize video_size_;
  Observer observer_;  // main thread only
  mirror::gst::GPtr<TqVideoPaintable> paintable_{tq_video_paintable_new()};
  // What is queued for the main thread goes with this object.
  glib_bridge::MainContext main_;
};

}  // namespace mirror::window
