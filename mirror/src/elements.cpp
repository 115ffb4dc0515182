#include "mirror/window.hpp"

#include "mirror/gst.hpp"

#include <gst/gst.h>

#include <array>

namespace mirror::window {

namespace {

// The factory named when no H.264 decoder is installed; gstreamer1.0-libav provides it.
constexpr const char* kSuggestedDecoder = "avdec_h264";

// Loads the H.264 decoder that decodebin will pick, so the first stream does not wait for
// its library while access units pile up in front of it. False when none is installed.
bool load_h264_decoder() {
  GList* decoders = gst_element_factory_list_get_elements(
      GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_MARGINAL);
  mirror::gst::CapsPtr h264(gst_caps_from_string("video/x-h264"));
  GList* fitting = gst_element_factory_list_filter(decoders, h264.get(), GST_PAD_SINK, FALSE);
  fitting = g_list_sort(fitting, gst_plugin_feature_rank_compare_func);
  const bool found = fitting != nullptr;
  if (found) {
    if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(fitting->data))) {
      gst_object_unref(loaded);
    }
  }
  gst_plugin_feature_list_free(fitting);
  gst_plugin_feature_list_free(decoders);
  return found;
}

}  // namespace

mirror::Result<void> check_factories(std::span<const std::string> names) {
  for (const auto& name : names) {
    GstElementFactory* factory = gst_element_factory_find(name.c_str());
    if (!factory) return base::unexpected(mirror::Error(mirror::Error::MissingElement{name}));
    gst_object_unref(factory);
  }
  return {};
}

mirror::Result<void> check_elements() {
  GError* raw = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw)) {
    mirror::gst::ErrorPtr error(raw);
    return base::unexpected(mirror::Error(mirror::Error::Gst{error ? error->message : "initialisation failed"}));
  }
  const std::array<std::string, 6> video{"appsrc", "h264parse", "decodebin", "videoscale", "videoconvert", "appsink"};
  if (auto r = check_factories(video); !r) return r;
  if (!load_h264_decoder()) return base::unexpected(mirror::Error(mirror::Error::MissingElement{kSuggestedDecoder}));
  const std::array<std::string, 3> audio{"audioconvert", "audioresample", "autoaudiosink"};
  return check_factories(audio);
}

}  // namespace mirror::window
