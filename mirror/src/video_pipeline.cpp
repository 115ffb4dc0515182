#include "mirror/video_pipeline.hpp"
#include "mirror/launch.hpp"

#include "mirror/layout.hpp"
#include "mirror/newest_frame.hpp"
#include "mirror/video_paintable.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <cmath>
#include <mutex>

namespace mirror::window {

namespace {

// The leaky queue holds the newest decoded frame only: scaling and conversion run on its own
// thread, and when they (or the main thread behind them) fall behind, decoded frames are
// skipped there, where skipping is safe, while the decoder keeps taking every access unit.
// The capsfilter "fit" carries the size frames are scaled to (see frame_size).
constexpr const char* kLaunch =
    "appsrc name=src is-live=true do-timestamp=true format=time ! h264parse ! decodebin ! "
    "queue name=decoded leaky=downstream max-size-buffers=1 max-size-bytes=0 max-size-time=0 ! "
    "videoscale name=scale ! videoconvert ! capsfilter name=fit ! "
    "appsink name=sink sync=false enable-last-sample=false";
constexpr const char* kSourceCaps = "video/x-h264,stream-format=byte-stream,alignment=au";
constexpr const char* kSinkCaps = "video/x-raw,format=(string){ BGRA, RGBA }";

struct MappedFrame {
  GstVideoFrame frame;
};

void unmap_frame(gpointer data) {
  auto* mapped = static_cast<MappedFrame*>(data);
  gst_video_frame_unmap(&mapped->frame);
  delete mapped;
}

void free_packet(gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

// The decoder allocates its frames from a pool of its own. Given the pool offered from behind
// the leaky queue it falls behind the stream (measured at 1080 x 2400: the backlog in front of
// it grows by tens of access units a second), and the queue no longer keeps it apart from the
// scaler.
GstPadProbeReturn refuse_allocation(GstPad*, GstPadProbeInfo* info, gpointer) {
  return GST_QUERY_TYPE(gst_pad_probe_info_get_query(info)) == GST_QUERY_ALLOCATION ? GST_PAD_PROBE_DROP
                                                                                      : GST_PAD_PROBE_OK;
}

mirror::Result<void> push_packet(GstElement* source, std::vector<std::uint8_t> packet) {
  auto* owned = new std::vector<std::uint8_t>(std::move(packet));
  GstBuffer* buffer =
      gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
                                  free_packet);
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
  if (flow != GST_FLOW_OK) return base::unexpected(mirror::Error::pipeline(mirror::gst::flow_name(flow)));
  return {};
}

}  // namespace

// Sizes the frames to what the paintable is drawn at: the scaler's output follows the decoded
// size and the device pixels the paintable is drawn at.
struct VideoPipeline::Scaling {
  Scaling(mirror::gst::Ptr<GstElement> fit_filter, TqVideoPaintable* shown_by)
      : fit(std::move(fit_filter)), paintable(TQ_VIDEO_PAINTABLE(g_object_ref(shown_by))) {
    tq_video_paintable_set_draw_size_func(paintable.get(), &Scaling::on_draw_size, this);
  }
  ~Scaling() { tq_video_paintable_set_draw_size_func(paintable.get(), nullptr, nullptr); }

  std::mutex mutex;
  mirror::gst::Ptr<GstElement> fit;
  mirror::gst::GPtr<TqVideoPaintable> paintable;
  Size video;  // as decoded; the streaming thread's view
  Size drawn;  // device pixels
  int scale_factor = 1;
  std::optional<Size> fitted;

  Size decoded() {
    std::lock_guard lock(mutex);
    return video;
  }

  // With the mutex held.
  void refit() {
    const auto size = frame_size(video, drawn);
    if (!size || size == fitted) return;
    fitted = size;
    mirror::gst::CapsPtr caps(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, size->width, "height",
                                                  G_TYPE_INT, size->height, nullptr));
    g_object_set(fit.get(), "caps", caps.get(), nullptr);
  }

  static void on_draw_size(double width, double height, gpointer data) {
    auto* scaling = static_cast<Scaling*>(data);
    std::lock_guard lock(scaling->mutex);
    const Size drawn{static_cast<int>(std::lround(width * scaling->scale_factor)),
                     static_cast<int>(std::lround(height * scaling->scale_factor))};
    if (drawn == scaling->drawn) return;
    scaling->drawn = drawn;
    scaling->refit();
  }

  // Sees each decoded size before the frames of that size reach the scaler.
  static GstPadProbeReturn on_decoded_caps(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = gst_pad_probe_info_get_event(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    GstVideoInfo video_info;
    if (!gst_video_info_from_caps(&video_info, caps)) return GST_PAD_PROBE_OK;
    auto& scaling = *static_cast<std::shared_ptr<Scaling>*>(data);
    std::lock_guard lock(scaling->mutex);
    scaling->video = {GST_VIDEO_INFO_WIDTH(&video_info), GST_VIDEO_INFO_HEIGHT(&video_info)};
    scaling->refit();
    return GST_PAD_PROBE_OK;
  }
};

GdkTexture* texture_from_sample(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  if (!buffer || !caps || !gst_video_info_from_caps(&info, caps)) return nullptr;
  // The decoded frames are opaque, so straight and premultiplied alpha are the same bytes;
  // premultiplied is what GTK draws without converting.
  GdkMemoryFormat format;
  switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_RGBA: format = GDK_MEMORY_R8G8B8A8_PREMULTIPLIED; break;
    case GST_VIDEO_FORMAT_BGRA: format = GDK_MEMORY_B8G8R8A8_PREMULTIPLIED; break;
    default: return nullptr;
  }
  auto* mapped = new MappedFrame;
  if (!gst_video_frame_map(&mapped->frame, &info, buffer, GST_MAP_READ)) {
    delete mapped;
    return nullptr;
  }
  const int width = GST_VIDEO_FRAME_WIDTH(&mapped->frame);
  const int height = GST_VIDEO_FRAME_HEIGHT(&mapped->frame);
  const auto stride = static_cast<gsize>(GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, 0));
  // The texture reads the decoder's buffer in place; the mapping ends with the texture.
  GBytes* bytes = g_bytes_new_with_free_func(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, 0),
                                             stride * static_cast<gsize>(height), unmap_frame, mapped);
  GdkTexture* texture = gdk_memory_texture_new(width, height, format, bytes, stride);
  g_bytes_unref(bytes);
  return texture;
}

mirror::Result<std::unique_ptr<VideoPipeline>> VideoPipeline::create() {
  std::unique_ptr<VideoPipeline> vp(new VideoPipeline);
  auto launched = launch_app_pipeline(kLaunch);
  if (!launched) return base::unexpected(std::move(launched).error());
  vp->pipeline_ = std::move(launched->pipeline);
  vp->source_ = std::move(launched->source);
  GstElement* element = vp->pipeline_.get();
  mirror::gst::CapsPtr source_caps(gst_caps_from_string(kSourceCaps));
  gst_app_src_set_caps(GST_APP_SRC(vp->source_.get()), source_caps.get());

  mirror::gst::Ptr<GstElement> sink(gst_bin_get_by_name(GST_BIN(element), "sink"));
  if (!sink || !GST_IS_APP_SINK(sink.get())) return base::unexpected(mirror::Error::pipeline("no sink"));
  mirror::gst::CapsPtr sink_caps(gst_caps_from_string(kSinkCaps));
  gst_app_sink_set_caps(GST_APP_SINK(sink.get()), sink_caps.get());

  mirror::gst::Ptr<GstElement> decoded(gst_bin_get_by_name(GST_BIN(element), "decoded"));
  mirror::gst::Ptr<GstPad> decoded_sink(gst_element_get_static_pad(decoded.get(), "sink"));
  gst_pad_add_probe(decoded_sink.get(), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, refuse_allocation, nullptr, nullptr);
  mirror::gst::Ptr<GstElement> fit(gst_bin_get_by_name(GST_BIN(element), "fit"));
  mirror::gst::Ptr<GstElement> scale(gst_bin_get_by_name(GST_BIN(element), "scale"));
  vp->frames_ = NewestFrame::create();
  vp->scaling_ = std::make_shared<Scaling>(std::move(fit), vp->frames_->paintable());
  mirror::gst::Ptr<GstPad> scale_sink(gst_element_get_static_pad(scale.get(), "sink"));
  gst_pad_add_probe(scale_sink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &Scaling::on_decoded_caps,
                    new std::shared_ptr<Scaling>(vp->scaling_),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Scaling>*>(data); });
  // Each frame is shown at the size it was decoded at, whatever it was scaled to.
  vp->frames_->attach(GST_APP_SINK(sink.get()), [scaling = vp->scaling_] { return scaling->decoded(); });
  return vp;
}

VideoPipeline::~VideoPipeline() { stop(); }

GdkPaintable* VideoPipeline::paintable() const { return GDK_PAINTABLE(frames_->paintable()); }

void VideoPipeline::set_texture_observer(TextureObserver observer) { frames_->set_observer(std::move(observer)); }

void VideoPipeline::set_scale_factor(int scale_factor) {
  std::lock_guard lock(scaling_->mutex);
  scaling_->scale_factor = std::max(scale_factor, 1);
}

mirror::Result<void> VideoPipeline::play() {
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    return base::unexpected(mirror::Error::pipeline("Element failed to change its state"));
  }
  return {};
}

void VideoPipeline::stop() {
  if (!pipeline_) return;
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  if (frames_) frames_->stop();
}

mirror::Result<bool> feed_source(GstElement* source, KeyFrameGate& gate, std::vector<std::uint8_t> packet,
                                 bool key_frame) {
  if (!gate.admit(key_frame, gst_app_src_get_current_level_buffers(GST_APP_SRC(source)))) return false;
  if (auto pushed = push_packet(source, std::move(packet)); !pushed) return base::unexpected(pushed.error());
  return true;
}

}  // namespace mirror::window

namespace mirror::gst {

std::string flow_name(GstFlowReturn flow) {
  switch (flow) {
    case GST_FLOW_OK: return "Ok";
    case GST_FLOW_NOT_LINKED: return "NotLinked";
    case GST_FLOW_FLUSHING: return "Flushing";
    case GST_FLOW_EOS: return "Eos";
    case GST_FLOW_NOT_NEGOTIATED: return "NotNegotiated";
    case GST_FLOW_ERROR: return "Error";
    case GST_FLOW_NOT_SUPPORTED: return "NotSupported";
    case GST_FLOW_CUSTOM_ERROR: return "CustomError";
    case GST_FLOW_CUSTOM_ERROR_1: return "CustomError1";
    case GST_FLOW_CUSTOM_ERROR_2: return "CustomError2";
    default: return "Error";
  }
}

}  // namespace mirror::gst
