#pragma once
// The decoding pipeline of a mirror window: H.264 access units in through the application
// source, RGBA/BGRA frames out of the application sink, scaled to the size they are drawn at,
// each shown as a texture by the window's paintable on the GTK main thread.
#include "mirror/error.hpp"
#include "mirror/gst.hpp"
#include "mirror/key_frame_gate.hpp"

#include <gdk/gdk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace mirror::window {

class NewestFrame;

class VideoPipeline {
public:
  // Builds the pipeline, stopped. Needs an initialised GStreamer.
  static mirror::Result<std::unique_ptr<VideoPipeline>> create();
  ~VideoPipeline();
  VideoPipeline(const VideoPipeline&) = delete;
  VideoPipeline& operator=(const VideoPipeline&) = delete;

  GstElement* pipeline() const { return pipeline_.get(); }
  // The application source "src"; pushing to it is safe from any thread.
  GstElement* source() const { return source_.get(); }
  // Owned by the pipeline; lives on the GTK main thread.
  GdkPaintable* paintable() const;

  // Called on the main thread right after each frame's texture is set, with the time stamp of
  // the frame's buffer; for measurements. Set it before play().
  using TextureObserver = std::function<void(GstClockTime pts)>;
  void set_texture_observer(TextureObserver observer);

  // The device pixels per logical pixel of the widget showing the paintable; frames are
  // scaled to the device pixels the paintable is drawn at. Main thread.
  void set_scale_factor(int scale_factor);

  mirror::Result<void> play();
  // Sets the null state; frames still queued for the main thread are dropped.
  void stop();

private:
  struct Scaling;
  VideoPipeline() = default;

  mirror::gst::Ptr<GstElement> pipeline_;
  mirror::gst::Ptr<GstElement> source_;
  std::shared_ptr<NewestFrame> frames_;
  std::shared_ptr<Scaling> scaling_;
};

// Hands one access unit to the source without copying it, unless the gate holds it back
// (false) because too many wait in front of the decoder.
mirror::Result<bool> feed_source(GstElement* source, KeyFrameGate& gate, std::vector<std::uint8_t> packet,
                                 bool key_frame);

// The latest frame as a texture, for the sink side and for tests.
GdkTexture* texture_from_sample(GstSample* sample);

}  // namespace mirror::window
