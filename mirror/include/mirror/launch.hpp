#pragma once
// Pipelines made from GStreamer launch strings.
#include "mirror/error.hpp"
#include "mirror/gst.hpp"

#include <chrono>
#include <string_view>

namespace mirror {

// `Gst` with the parser's message, or `Pipeline` "not a pipeline" when the string makes a
// single element.
mirror::Result<gst::Ptr<GstElement>> launch_pipeline(std::string_view launch);

// A pipeline and its application source, the appsrc named "src".
struct AppPipeline {
  gst::Ptr<GstElement> pipeline;
  gst::Ptr<GstElement> source;
};

// As launch_pipeline, and `Pipeline` "no appsrc" without that source.
mirror::Result<AppPipeline> launch_app_pipeline(std::string_view launch);

// Sets the null state from a thread of its own and waits at most `limit` for it; false when it
// did not get there in time. GStreamer 1.22's sound sink can deadlock that state change against
// its own failing start once the sound server died: the change is then left behind, holding its
// reference, so the caller (the GTK thread) never hangs on it.
bool stop_pipeline(GstElement* pipeline, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace mirror
