#include "mirror/pcm_source.hpp"
#include "mirror/launch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gst/app/gstappsrc.h>
#include <gst/audio/gstaudiobasesink.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace mirror::pcm {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Half a chunk: how long a full source waits before looking again.
constexpr auto kFullWait = std::chrono::milliseconds(10);

namespace {

std::atomic<bool> stuck{false};

void follow_clock(GstAudioBaseSink* sink, GstClockTime etime, GstClockTime itime, GstClockTimeDiff* requested,
                  GstAudioBaseSinkDiscontReason reason, gpointer data) {
  auto& follower = *static_cast<ClockFollower*>(data);
  if (reason == GST_AUDIO_BASE_SINK_DISCONT_REASON_NO_DISCONT) {
    *requested = follower.observe(GST_CLOCK_DIFF(etime, itime),
                                  gst_audio_base_sink_get_drift_tolerance(sink) * static_cast<std::int64_t>(GST_USECOND));
  } else if (reason != GST_AUDIO_BASE_SINK_DISCONT_REASON_ALIGNMENT) {
    // As GStreamer's own slaving: a jump in the timestamps leaves the clocks' skew as it was.
    follower.restart();
  }
}

// Sound this far behind the pipeline clock is too late for the sink (its buffer is 200 ms).
constexpr GstClockTime kTooLate = 200 * GST_MSECOND;

// After a stall all that queued is too late, and the sound server may hold only a few milliseconds
// when the sink resumes: dropped here, before conversion and the sink's own checks, it leaves the
// sink in time for the phone's current sound.
GstPadProbeReturn drop_late(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  const GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstClockTime now = gst_element_get_current_running_time(GST_ELEMENT(GST_PAD_PARENT(pad)));
  const bool late =
      GST_CLOCK_TIME_IS_VALID(now) && GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_PTS(buffer) + kTooLate < now;
  return late ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void set_follower(GstElement* element) {
  if (!GST_IS_AUDIO_BASE_SINK(element)) return;
  gst_util_set_object_arg(G_OBJECT(element), "slave-method", "custom");
  gst_audio_base_sink_set_custom_slaving_callback(GST_AUDIO_BASE_SINK(element), &follow_clock, new ClockFollower,
                                                  [](gpointer data) { delete static_cast<ClockFollower*>(data); });
}

// autoaudiosink makes its sink while the pipeline starts, before the first sound reaches it.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) { set_follower(element); }

}  // namespace

bool sound_stuck() { return stuck.load(); }

void mark_sound_stuck() { stuck = true; }

mirror::Result<Pipeline> parse(const char* launch) {
  auto launched = launch_app_pipeline(launch);
  if (!launched) return base::unexpected(std::move(launched).error());
  Pipeline out = std::move(*launched);
  mirror::gst::CapsPtr caps(gst_caps_from_string(kCaps));
  gst_app_src_set_caps(GST_APP_SRC(out.source.get()), caps.get());
  gst_app_src_set_max_bytes(GST_APP_SRC(out.source.get()), kMaxQueuedBytes);
  return out;
}

std::int64_t ClockFollower::observe(std::int64_t skew_ns, std::int64_t tolerance_ns) {
  if (fresh_ || std::abs(skew_ns) >= tolerance_ns) {
    average_ = skew_ns;
    fresh_ = false;
  } else {
    average_ = (31 * average_ + skew_ns) / 32;
  }
  if (std::abs(average_) <= tolerance_ns / 2) return 0;
  return std::exchange(average_, 0);
}

void keep_current(const Pipeline& pipeline) {
  GstIterator* sinks = gst_bin_iterate_recurse(GST_BIN(pipeline.pipeline.get()));
  gst_iterator_foreach(
      sinks, [](const GValue* item, gpointer) { set_follower(GST_ELEMENT(g_value_get_object(item))); }, nullptr);
  gst_iterator_free(sinks);
  g_signal_connect(pipeline.pipeline.get(), "deep-element-added", G_CALLBACK(&on_element_added), nullptr);
  // Sound that waited longer than the source's bound is too late to play once the sink catches up:
  // the source drops it. Held back in the phone's socket instead, it would come later with new
  // timestamps, as latency, after a gap of the sink's latency.
  gst_app_src_set_leaky_type(GST_APP_SRC(pipeline.source.get()), GST_APP_LEAKY_TYPE_DOWNSTREAM);
  {
    mirror::gst::Ptr<GstPad> pad(gst_element_get_static_pad(pipeline.source.get(), "src"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &drop_late, nullptr, nullptr);
  }
}

mirror::Result<void> play(GstElement* pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return base::unexpected(mirror::Error::pipeline("Element failed to change its state"));
  }
  return {};
}

struct ErrorWatch::State {
  base::log::Target* log;
  std::string prefix;
  base::Signal failed;
  std::atomic<bool> done{false};

  static GstBusSyncReply on_message(GstBus*, GstMessage* message, gpointer data) {
    auto& state = **static_cast<std::shared_ptr<State>*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && !state.done.exchange(true)) {
      GError* raw = nullptr;
      gst_message_parse_error(message, &raw, nullptr);
      mirror::gst::ErrorPtr error(raw);
      const auto text = mirror::Error::pipeline(error ? error->message : "error").display();
      TQ_WARN(*state.log, state.prefix + text);
      state.failed.set();
    }
    return GST_BUS_DROP;
  }
};

ErrorWatch::ErrorWatch(GstElement* pipeline, base::log::Target& log, std::string prefix)
    : bus_(gst_element_get_bus(pipeline)), state_(std::make_shared<State>()) {
  state_->log = &log;
  state_->prefix = std::move(prefix);
  gst_bus_set_sync_handler(bus_.get(), &State::on_message, new std::shared_ptr<State>(state_),
                           [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

ErrorWatch::~ErrorWatch() {
  silence();
  gst_bus_set_sync_handler(bus_.get(), nullptr, nullptr, nullptr);
}

base::Signal ErrorWatch::failed() const { return state_->failed; }

void ErrorWatch::silence() { state_->done = true; }

bool push_samples(GstElement* source, std::span<const std::int16_t> samples) {
  const gsize size = samples.size() * 2;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    map.data[2 * i] = static_cast<std::uint8_t>(value & 0xff);
    map.data[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  gst_buffer_unmap(buffer, &map);
  return gst_app_src_push_buffer(GST_APP_SRC(source), buffer) == GST_FLOW_OK;
}

asio::awaitable<std::optional<streams::audio::Error>> pump(streams::audio::AudioStream& stream, GstElement* source,
                                                            base::Signal failed) {
  // The sink takes whole frames (a left and a right sample); a chunk ending inside one keeps
  // its last sample for the next push.
  std::vector<std::int16_t> frames;
  for (;;) {
    auto next = co_await (streams::audio::read_chunk(stream) || failed.wait());
    if (next.index() == 1) co_return std::nullopt;
    auto& chunk = std::get<0>(next);
    // A stop aborts the read; that is no end of the stream to report.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::nullopt;
    }
    if (!chunk) co_return chunk.error();
    frames.insert(frames.end(), chunk->begin(), chunk->end());
    const std::size_t whole = frames.size() - frames.size() % 2;
    if (whole == 0) continue;
    // A full source waits here, off the worker, instead of growing or dropping sound: while
    // the sink stalls the phone's socket fills and holds the rest. A source that drops its oldest
    // sound itself takes every chunk.
    while (gst_app_src_get_leaky_type(GST_APP_SRC(source)) == GST_APP_LEAKY_TYPE_NONE &&
           gst_app_src_get_current_level_bytes(GST_APP_SRC(source)) + whole * 2 > kMaxQueuedBytes) {
      asio::steady_timer pause(co_await asio::this_coro::executor, kFullWait);
      auto woke = co_await (pause.async_wait(asio::use_awaitable) || failed.wait());
      if (woke.index() == 1) co_return std::nullopt;
    }
    if (!push_samples(source, std::span<const std::int16_t>(frames.data(), whole))) co_return std::nullopt;
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(whole));
  }
}

}  // namespace mirror::pcm
