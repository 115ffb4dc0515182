// The phone-sound and webcam bridges as the daemon starts them, fed by bench/media-bench's paced
// sockets for a fixed time, then stopped. Prints one JSON object: the process's CPU time and,
// for the camera, the frames that reached an appsink of the loopback sink's caps (no loopback
// device here) and their size.
//   media_bench audio --port P --seconds N
//   media_bench camera --port P --seconds N --width W --height H --fps F
#include "base/runtime.hpp"
#include "mirror/audio.hpp"
#include "mirror/webcam.hpp"

#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Sums user and system time over all threads of the process, so work on the runtime's workers and
// on GStreamer's threads counts too. The figure runs from process start, which is why callers
// subtract an earlier reading.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // 2 s and 500000 us give 2.5.
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

struct Options {
  std::string mode;
  std::uint16_t port = 0;
  double seconds = 60;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
};

// Reads the mode, then key and value in pairs. An unknown key is skipped together with its value,
// and a key left out keeps its default from Options.
Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    fmt::print(stderr, "usage: media_bench audio|camera --port P [--seconds N] [--width W --height H --fps F]\n");
    std::exit(2);
  }
  o.mode = argv[1];
  // A last key without a value is ignored: with "audio --port 5000 --seconds" argc is 5, so the
  // loop ends at i = 4 and seconds stays 60.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port") o.port = static_cast<std::uint16_t>(std::atoi(value));
    else if (key == "--seconds") o.seconds = std::atof(value);
    else if (key == "--width") o.width = static_cast<std::uint32_t>(std::atoi(value));
    else if (key == "--height") o.height = static_cast<std::uint32_t>(std::atoi(value));
    else if (key == "--fps") o.fps = static_cast<std::uint32_t>(std::atoi(value));
  }
  return o;
}

void wait(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

int audio(const Options& o) {
  base::Runtime runtime(2);
  const double before = cpu_seconds();
  auto playback = mirror::audio::start(runtime.executor(), o.port);
  if (!playback) {
    fmt::print("{{\"error\": \"{}\"}}\n", playback.error().display());
    return 1;
  }
  wait(o.seconds);
  // Read before stop(), so that it tells of an end during the wait and not of the stop itself.
  const bool finished = playback->is_finished();
  playback->stop();
  // The closing CPU reading is taken here, after stop(), so the cost of stopping is part of cpu_s.
  fmt::print("{{\"cpu_s\": {:.3f}, \"seconds\": {:.1f}, \"ended_early\": {}}}\n", cpu_seconds() - before, o.seconds,
             finished);
  return 0;
}

// Atomic because on_sample writes these on a GStreamer streaming thread while camera() reads them
// on the main thread.
struct Frames {
  std::atomic<std::uint64_t> count{0};
  std::atomic<int> width{0};
  std::atomic<int> height{0};
};

// Handler for the appsink's "new-sample" signal. Pulling takes the sample out of the sink's queue,
// and the caller owns it, hence the unref.
GstFlowReturn on_sample(GstAppSink* sink, gpointer data) {
  auto* frames = static_cast<Frames*>(data);
  if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
    // The old count is 0 just for the first frame, so the size is read once. The caps belong to
    // the sample and must be read before the unref.
    if (frames->count++ == 0) {
      const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      int w = 0, h = 0;
      gst_structure_get_int(s, "width", &w);
      gst_structure_get_int(s, "height", &h);
      frames->width = w;
      frames->height = h;
    }
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

int camera(const Options& o) {
  base::Runtime runtime(2);
  mirror::webcam::WebcamOptions options;
  options.device = "/dev/video-bench";
  options.request = {o.width, mirror::webcam::kBitRate, o.fps};
  options.width = o.width;
  options.height = o.height;
  options.fps = o.fps;
  options.owner = "bench";
  mirror::webcam::Hooks hooks;
  // The name is what gst_bin_get_by_name looks up below. appsink emits no signals by default, so
  // without emit-signals on_sample would not run; sync=false hands frames over without waiting for
  // their clock time.
  hooks.sink = "appsink name=sink sync=false emit-signals=true caps=video/x-raw,format=YUY2";
  const double before = cpu_seconds();
  auto webcam = mirror::webcam::start(runtime.executor(), o.port, 0, options, hooks);
  if (!webcam) {
    fmt::print("{{\"error\": \"{}\"}}\n", webcam.error().display());
    return 1;
  }
  Frames frames;
  {
    mirror::gst::Ptr<GstElement> sink(gst_bin_get_by_name(GST_BIN(webcam->pipeline()), "sink"));
    g_signal_connect(sink.get(), "new-sample", G_CALLBACK(on_sample), &frames);
  }
  wait(o.seconds);
  const bool finished = webcam->is_finished();
  webcam->stop();
  fmt::print("{{\"cpu_s\": {:.3f}, \"seconds\": {:.1f}, \"frames\": {}, \"width\": {}, \"height\": {}, "
             "\"ended_early\": {}}}\n",
             cpu_seconds() - before, o.seconds, frames.count.load(), frames.width.load(), frames.height.load(),
             finished);
  return 0;
}

}  // namespace

// Exits with 2 for wrong usage and 1 when a bridge fails to start.
int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.mode == "audio") return audio(o);
  if (o.mode == "camera") return camera(o);
  fmt::print(stderr, "unknown mode {}\n", o.mode);
  return 2;
}
