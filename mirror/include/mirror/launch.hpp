#pragma once
// Pipelines made from GStreamer launch strings.
#include "mirror/error.hpp"
#include "mirror/gst.hpp"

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

}  // namespace mirror
