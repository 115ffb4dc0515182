/*
 * Builds GStreamer pipelines from launch text and stops them within a time limit.
 * launch_app_pipeline adds to launch_pipeline the lookup of the appsrc, which the text must name
 * src.
 */
#include "mirror/launch.hpp"

#include <gst/app/gstappsrc.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mirror {

mirror::Result<gst::Ptr<GstElement>> launch_pipeline(std::string_view launch) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GError* raw = nullptr;
  GstElement* element = gst_parse_launch(std::string(launch).c_str(), &raw);
  gst::ErrorPtr error(raw);
  if (!element) return base::unexpected(mirror::Error(mirror::Error::Gst{error ? error->message : "parse failed"}));
  // A reference to a floating pipeline would leave it floating for its owner.
  gst_object_ref_sink(element);
  gst::Ptr<GstElement> pipeline(element);
  // gst_parse_launch may return an element and still report an error; that counts as a failure,
  // and the owned reference is released on return.
  if (error) return base::unexpected(mirror::Error(mirror::Error::Gst{error->message}));
  if (!GST_IS_PIPELINE(element)) return base::unexpected(mirror::Error::pipeline("not a pipeline"));
  return pipeline;
}

mirror::Result<AppPipeline> launch_app_pipeline(std::string_view launch) {
  auto pipeline = launch_pipeline(launch);
  if (!pipeline) return base::unexpected(std::move(pipeline).error());
  gst::Ptr<GstElement> source(gst_bin_get_by_name(GST_BIN(pipeline->get()), "src"));
  if (!source || !GST_IS_APP_SRC(source.get())) return base::unexpected(mirror::Error::pipeline("no appsrc"));
  return AppPipeline{std::move(*pipeline), std::move(source)};
}

bool stop_pipeline(GstElement* pipeline, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the thread, because after a timeout the caller leaves while the thread still needs
  // the mutex and the flag.
  auto done = std::make_shared<Done>();
  gst::Ptr<GstElement> held(GST_ELEMENT(gst_object_ref(pipeline)));
  std::thread([held = std::move(held), done]() mutable {
    gst_element_set_state(held.get(), GST_STATE_NULL);
    // Released before the flag is set, so a true result means that the thread no longer holds the
    // pipeline.
    held.reset();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock lock(done->mutex);
  return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

}  // namespace mirror
