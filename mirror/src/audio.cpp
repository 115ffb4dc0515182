#include "mirror/audio.hpp"

#include "base/log.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/audio/gstaudiobasesink.h>

#include <cstdlib>
#include <utility>

namespace mirror::audio {

namespace {

auto& log = base::log::target("mirror::audio");

constexpr const char* kLaunch =
    "appsrc name=src is-live=true do-timestamp=true format=time ! audioconvert ! audioresample ! autoaudiosink";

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

// autoaudiosink makes its sink while the pipeline starts, before the first sound reaches it.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (!GST_IS_AUDIO_BASE_SINK(element)) return;
  gst_util_set_object_arg(G_OBJECT(element), "slave-method", "custom");
  gst_audio_base_sink_set_custom_slaving_callback(GST_AUDIO_BASE_SINK(element), &follow_clock, new ClockFollower,
                                                  [](gpointer data) { delete static_cast<ClockFollower*>(data); });
}

}  // namespace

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

AudioPlayback& AudioPlayback::operator=(AudioPlayback&& other) noexcept {
  if (this != &other) {
    stop();
    pipeline_ = std::move(other.pipeline_);
    watch_ = std::move(other.watch_);
    task_ = std::move(other.task_);
  }
  return *this;
}

AudioPlayback::~AudioPlayback() { stop(); }

bool AudioPlayback::is_finished() const { return task_.finished(); }

void AudioPlayback::stop() {
  if (watch_) watch_->silence();
  task_.abort();
  if (pipeline_.pipeline && !mirror::stop_pipeline(pipeline_.pipeline.get())) {
    TQ_WARN(log, "audio: the sound pipeline did not stop; left behind");
    mirror::pcm::mark_sound_stuck();
  }
  // Stopped once is enough: a repeated stop finds nothing to do.
  pipeline_.pipeline.reset();
}

std::uint64_t AudioPlayback::queued_bytes() const {
  return pipeline_.source ? gst_app_src_get_current_level_bytes(GST_APP_SRC(pipeline_.source.get())) : 0;
}

mirror::Result<AudioPlayback> start(boost::asio::any_io_executor runtime, std::uint16_t port) {
  if (mirror::pcm::sound_stuck()) return base::unexpected(mirror::Error::pipeline(mirror::pcm::kSoundStuck));
  auto parsed = mirror::pcm::parse(kLaunch);
  if (!parsed) return base::unexpected(parsed.error());
  // Sound that waited longer than the source's bound is too late to play once the sink catches up:
  // the source drops it. Held back in the phone's socket instead, it would come later with new
  // timestamps, as latency, after a gap of the sink's latency.
  gst_app_src_set_leaky_type(GST_APP_SRC(parsed->source.get()), GST_APP_LEAKY_TYPE_DOWNSTREAM);
  {
    mirror::gst::Ptr<GstPad> pad(gst_element_get_static_pad(parsed->source.get(), "src"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &drop_late, nullptr, nullptr);
  }
  AudioPlayback playback;
  playback.pipeline_ = std::move(*parsed);
  g_signal_connect(playback.pipeline_.pipeline.get(), "deep-element-added", G_CALLBACK(&on_element_added), nullptr);
  // Watching before playing: a sink that fails while starting up ends the task too.
  playback.watch_ = std::make_unique<mirror::pcm::ErrorWatch>(playback.pipeline_.pipeline.get(), log, "audio: ");
  if (auto played = mirror::pcm::play(playback.pipeline_.pipeline.get()); !played) {
    playback.watch_->silence();
    return base::unexpected(played.error());
  }
  mirror::gst::Ptr<GstElement> source(GST_ELEMENT(gst_object_ref(playback.pipeline_.source.get())));
  playback.task_ = base::Task<void>::spawn(runtime, stream_task(std::move(source), port, playback.watch_->failed()));
  return playback;
}

boost::asio::awaitable<void> stream_task(mirror::gst::Ptr<GstElement> source, std::uint16_t port, base::Signal failed) {
  auto stream = co_await streams::audio::connect(port);
  if (!stream) {
    TQ_WARN(log, "audio: " + stream.error().display());
    co_return;
  }
  TQ_INFO(log, "phone audio playing on the PC");
  if (auto ended = co_await mirror::pcm::pump(*stream, source.get(), std::move(failed))) {
    TQ_INFO(log, "audio stopped: " + ended->display());
  }
}

}  // namespace mirror::audio
