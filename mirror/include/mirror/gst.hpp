#pragma once
// Owning handles for the GStreamer and GLib objects the mirror keeps.
#include <gst/gst.h>

#include <memory>
#include <string>

namespace mirror::gst {

struct ObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct SampleUnref {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

template <class T>
using Ptr = std::unique_ptr<T, ObjectUnref>;
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The name of a flow result as the mirror reports it ("Flushing", "NotLinked", ...).
std::string flow_name(GstFlowReturn flow);

}  // namespace mirror::gst
