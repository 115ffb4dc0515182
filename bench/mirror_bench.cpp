// The mirror's decoding path fed from a framed H.264 video socket, as the window feeds it:
// packets read with the core video reader, pushed into mirror::window::VideoPipeline, textures set
// on the main thread. Records per frame when its last byte was read, when the source handed
// it on, when it came out of the pipeline decoded and converted and when its texture was
// set, then prints one JSON object with the figures. With --window the paintable is shown in
// a window.
#include "base/task.hpp"
#include "base/runtime.hpp"
#include "streams/video.hpp"
#include "mirror/video_pipeline.hpp"
#include "mirror/window.hpp"


#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace asio = boost::asio;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

struct Stamp {
  GstClockTime pts;
  std::int64_t at;
};

struct Level {
  double at_s;
  guint64 buffers;
  guint64 bytes;
};

// Written from the reader, the streaming threads and the main thread.
struct Records {
  std::mutex mutex;
  std::size_t read = 0;                // packets read
  std::vector<std::int64_t> pushed;    // per packet the gate let through: last byte read
  std::vector<Stamp> src_out;          // per pushed packet, in order: leaving the application source
  std::size_t decoder_out = 0;         // frames out of the decoder
  std::vector<Stamp> decoded;          // per frame reaching the sink, decoded and converted
  std::vector<Stamp> shown;            // per texture set
  std::vector<Level> levels;           // the source's queue, sampled
  std::string error;
  bool reader_done = false;
  double cpu_at_first = 0;
  std::int64_t first_read = 0;
};

struct Options {
  std::uint16_t port = 0;
  bool window = false;
  std::uint32_t max_size = 2400;
  std::uint32_t bit_rate = 8'000'000;
  std::uint32_t fps = 60;
};

asio::awaitable<void> feed(GstElement* source, Options options, Records& rec) {
  auto stream = co_await streams::video::connect(options.port,
                                        streams::video::VideoRequest{options.max_size, options.bit_rate, options.fps});
  if (!stream) {
    std::lock_guard lock(rec.mutex);
    rec.error = stream.error().display();
    rec.reader_done = true;
    co_return;
  }
  mirror::window::KeyFrameGate gate;
  for (;;) {
    auto packet = co_await streams::video::read_packet(*stream);
    const std::int64_t at = now_ns();
    {
      std::lock_guard lock(rec.mutex);
      if (!packet) {
        if (!packet.error().get<streams::video::Error::Closed>()) rec.error = packet.error().display();
        rec.reader_done = true;
        co_return;
      }
      if (rec.read++ == 0) {
        rec.first_read = at;
        rec.cpu_at_first = cpu_seconds();
      }
      // Recorded before the push, so the source's probe always finds its packet.
      rec.pushed.push_back(at);
    }
    auto fed = mirror::window::feed_source(source, gate, std::move(packet->data), packet->key_frame);
    std::lock_guard lock(rec.mutex);
    if (!fed) {
      rec.error = fed.error().display();
      rec.reader_done = true;
      co_return;
    }
    if (!*fed) rec.pushed.pop_back();
  }
}

GstPadProbeReturn on_source_out(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& rec = *static_cast<Records*>(data);
  const std::int64_t at = now_ns();
  std::lock_guard lock(rec.mutex);
  rec.src_out.push_back({GST_BUFFER_PTS(gst_pad_probe_info_get_buffer(info)), at});
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_decoder_out(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& rec = *static_cast<Records*>(data);
  std::lock_guard lock(rec.mutex);
  ++rec.decoder_out;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_decoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& rec = *static_cast<Records*>(data);
  const std::int64_t at = now_ns();
  std::lock_guard lock(rec.mutex);
  rec.decoded.push_back({GST_BUFFER_PTS(gst_pad_probe_info_get_buffer(info)), at});
  return GST_PAD_PROBE_OK;
}

void add_probe(GstElement* element, const char* pad_name, GstPadProbeCallback callback, Records& rec) {
  GstPad* pad = gst_element_get_static_pad(element, pad_name);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, &rec, nullptr);
  gst_object_unref(pad);
}

struct Spread {
  double median = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles, in milliseconds.
Spread spread(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto rank = [&](double q) {
    const auto i = static_cast<std::size_t>(q * static_cast<double>(ms.size()) + 0.999999);
    return ms[std::min(ms.size(), std::max<std::size_t>(i, 1)) - 1];
  };
  return {rank(0.5), rank(0.99), ms.back()};
}

std::string json(const char* name, const Spread& s) {
  return fmt::format(R"("{}": {{"median_ms": {:.3f}, "p99_ms": {:.3f}, "max_ms": {:.3f}}})", name, s.median, s.p99,
                     s.max);
}

// Matches each set texture to its packet by the time stamp the source gave the packet's
// buffer, which the decoded frame and its texture carry; the source hands packets on in the
// order they were pushed.
std::string report(Records& rec, double wall_s, double cpu_s, double main_cpu_s) {
  std::unordered_map<GstClockTime, std::size_t> source_index;
  for (std::size_t i = 0; i < rec.src_out.size(); ++i) source_index.emplace(rec.src_out[i].pts, i);
  std::unordered_map<GstClockTime, std::int64_t> decoded_at;
  for (const Stamp& d : rec.decoded) decoded_at.emplace(d.pts, d.at);
  std::vector<double> total, queued, decoding, handing, steady;
  double first_frame = 0;
  std::size_t unmatched = 0;
  const double ms = 1e6;
  for (const Stamp& s : rec.shown) {
    auto it = source_index.find(s.pts);
    auto decoded = decoded_at.find(s.pts);
    if (it == source_index.end() || it->second >= rec.pushed.size() || decoded == decoded_at.end()) {
      ++unmatched;
      continue;
    }
    const std::size_t n = it->second;
    const std::int64_t read_at = rec.pushed[n];
    total.push_back(static_cast<double>(s.at - read_at) / ms);
    if (n == 0) first_frame = total.back();
    // Past the pipeline's start-up, which builds the decoder on the first packet.
    if (read_at - rec.first_read >= 1'000'000'000) steady.push_back(total.back());
    queued.push_back(static_cast<double>(rec.src_out[n].at - read_at) / ms);
    decoding.push_back(static_cast<double>(decoded->second - rec.src_out[n].at) / ms);
    handing.push_back(static_cast<double>(s.at - decoded->second) / ms);
  }
  // Latency early and late in the run: a queue that grows shows as a rising latency.
  const std::size_t tenth = std::max<std::size_t>(total.size() / 10, 1);
  Spread first = spread({total.begin(), total.begin() + static_cast<long>(std::min(tenth, total.size()))});
  Spread last = spread({total.end() - static_cast<long>(std::min(tenth, total.size())), total.end()});
  guint64 max_buffers = 0, max_bytes = 0;
  for (const Level& l : rec.levels) {
    max_buffers = std::max(max_buffers, l.buffers);
    max_bytes = std::max(max_bytes, l.bytes);
  }
  std::string levels;
  for (const Level& l : rec.levels) {
    levels += fmt::format("{}[{:.1f}, {}, {}]", levels.empty() ? "" : ", ", l.at_s, l.buffers, l.bytes);
  }
  return fmt::format(
      "{{\"error\": \"{}\", \"packets\": {}, \"pushed\": {}, \"left_source\": {}, \"decoder_out\": {}, \"decoded\": {}, \"shown\": {}, "
      "\"unmatched\": {}, "
      "\"wall_s\": {:.3f}, \"cpu_s\": {:.3f}, \"main_thread_cpu_s\": {:.3f}, \"first_frame_ms\": {:.3f}, {}, {}, {}, {}, {}, {}, {}, "
      "\"source_queue_max_buffers\": {}, \"source_queue_max_bytes\": {}, \"source_queue\": [{}]}}",
      rec.error, rec.read, rec.pushed.size(), rec.src_out.size(), rec.decoder_out, rec.decoded.size(), rec.shown.size(), unmatched, wall_s, cpu_s, main_cpu_s,
      first_frame, json("read_to_texture", spread(total)), json("steady", spread(steady)), json("read_to_source_out", spread(queued)),
      json("source_out_to_decoded", spread(decoding)), json("decoded_to_texture", spread(handing)),
      json("first_tenth", first), json("last_tenth", last), max_buffers, max_bytes, levels);
}

struct Run {
  Records rec;
  GMainLoop* loop = nullptr;
  GstElement* source = nullptr;
  std::int64_t done_at = 0;
  double wall_s = 0;
  double cpu_s = 0;
};

// Samples the source's queue; once the stream has ended, waits for the last frame to be
// shown (or five seconds) and stops.
gboolean tick(gpointer data) {
  auto& run = *static_cast<Run*>(data);
  guint64 buffers = 0, bytes = 0;
  g_object_get(run.source, "current-level-buffers", &buffers, "current-level-bytes", &bytes, nullptr);
  const std::int64_t now = now_ns();
  std::lock_guard lock(run.rec.mutex);
  if (run.rec.first_read != 0) {
    run.rec.levels.push_back({static_cast<double>(now - run.rec.first_read) / 1e9, buffers, bytes});
  }
  if (!run.rec.reader_done) return G_SOURCE_CONTINUE;
  if (run.done_at == 0) {
    run.done_at = now;
    run.wall_s = static_cast<double>(now - run.rec.first_read) / 1e9;
  }
  // The newest frame always gets through the pipeline's leaky queue and the relay.
  const bool all_shown = !run.rec.shown.empty() && run.rec.src_out.size() == run.rec.pushed.size() &&
                         run.rec.shown.back().pts == run.rec.src_out.back().pts;
  if (all_shown || now - run.done_at > 5'000'000'000) {
    run.cpu_s = cpu_seconds() - run.rec.cpu_at_first;
    g_main_loop_quit(run.loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::strtoul(argv[++i], nullptr, 10) : 0UL; };
    if (arg == "--port") o.port = static_cast<std::uint16_t>(value());
    else if (arg == "--window") o.window = true;
    else if (arg == "--max-size") o.max_size = static_cast<std::uint32_t>(value());
    else if (arg == "--bit-rate") o.bit_rate = static_cast<std::uint32_t>(value());
    else if (arg == "--fps") o.fps = static_cast<std::uint32_t>(value());
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (options.port == 0) {
    fmt::print(stderr, "usage: mirror_bench --port PORT [--window] [--max-size N] [--bit-rate N] [--fps N]\n");
    return 2;
  }
  gst_init(&argc, &argv);
  if (options.window) gtk_init();
  // As the window's application does before it opens a window.
  if (auto checked = mirror::window::check_elements(); !checked) {
    fmt::print(stderr, "{}\n", checked.error().display());
    return 1;
  }
  auto created = mirror::window::VideoPipeline::create();
  if (!created) {
    fmt::print(stderr, "{}\n", created.error().display());
    return 1;
  }
  auto& pipeline = **created;
  Run run;
  run.source = pipeline.source();
  add_probe(pipeline.source(), "src", on_source_out, run.rec);
  GstElement* decoded = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), "decoded");
  add_probe(decoded, "sink", on_decoder_out, run.rec);
  gst_object_unref(decoded);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), "sink");
  add_probe(sink, "sink", on_decoded, run.rec);
  gst_object_unref(sink);
  pipeline.set_texture_observer([&rec = run.rec](GstClockTime pts) {
    const std::int64_t at = now_ns();
    std::lock_guard lock(rec.mutex);
    rec.shown.push_back({pts, at});
  });
  if (auto played = pipeline.play(); !played) {
    fmt::print(stderr, "{}\n", played.error().display());
    return 1;
  }
  GtkWidget* window = nullptr;
  if (options.window) {
    window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 392, 918);
    gtk_window_set_child(GTK_WINDOW(window), gtk_picture_new_for_paintable(pipeline.paintable()));
    gtk_window_present(GTK_WINDOW(window));
  }
  run.loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(250, tick, &run);
  base::Runtime runtime;
  auto feeder = base::Task<>::spawn(runtime.executor(), feed(pipeline.source(), options, run.rec));
  const double main_cpu_before = thread_cpu_seconds();
  g_main_loop_run(run.loop);
  const double main_cpu_s = thread_cpu_seconds() - main_cpu_before;
  runtime.shutdown();
  pipeline.stop();
  if (window) gtk_window_destroy(GTK_WINDOW(window));
  g_main_loop_unref(run.loop);
  std::lock_guard lock(run.rec.mutex);
  fmt::print("{}\n", report(run.rec, run.wall_s, run.cpu_s, main_cpu_s));
  return run.rec.error.empty() ? 0 : 1;
}
