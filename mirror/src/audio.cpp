/*
 * Plays the phone's sound on the PC. Starting builds a pipeline and spawns a task that connects to
 * the phone's port and pumps PCM into the pipeline's source. A pipeline error ends that task
 * through the watch's signal, and stopping silences the watch, aborts the task and then sets the
 * null state.
 */
#include "mirror/audio.hpp"

#include "base/log.hpp"

#include <gst/app/gstappsrc.h>

#include <utility>

namespace mirror::audio {

namespace {

auto& log = base::log::target("mirror::audio");

constexpr const char* kLaunch =
    "appsrc name=src is-live=true do-timestamp=true format=time ! audioconvert ! audioresample ! autoaudiosink";

}  // namespace

AudioPlayback& AudioPlayback::operator=(AudioPlayback&& other) noexcept {
  if (this != &other) {
    // The old playback has to end before its members are overwritten; on a self-move this would
    // tear down the very playback being kept.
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
  // Comes first so that errors caused by the stop itself are not logged as failures.
  if (watch_) watch_->silence();
  task_.abort();
  if (pipeline_.pipeline && !mirror::stop_pipeline(pipeline_.pipeline.get())) {
    TQ_WARN(log, "audio: the sound pipeline did not stop; left behind");
    mirror::pcm::mark_sound_stuck();
  }
  // Stopped once is enough: a repeated stop finds nothing to do.
  pipeline_.pipeline.reset();
}

// At 48000 × 4 bytes a second, 96000 queued bytes are half a second of sound.
std::uint64_t AudioPlayback::queued_bytes() const {
  return pipeline_.source ? gst_app_src_get_current_level_bytes(GST_APP_SRC(pipeline_.source.get())) : 0;
}

mirror::Result<AudioPlayback> start(boost::asio::any_io_executor runtime, std::uint16_t port) {
  if (mirror::pcm::sound_stuck()) return base::unexpected(mirror::Error::pipeline(mirror::pcm::kSoundStuck));
  auto parsed = mirror::pcm::parse(kLaunch);
  if (!parsed) return base::unexpected(parsed.error());
  mirror::pcm::keep_current(*parsed);
  AudioPlayback playback;
  playback.pipeline_ = std::move(*parsed);
  // Watching before playing: a sink that fails while starting up ends the task too.
  playback.watch_ = std::make_unique<mirror::pcm::ErrorWatch>(playback.pipeline_.pipeline.get(), log, "audio: ");
  if (auto played = mirror::pcm::play(playback.pipeline_.pipeline.get()); !played) {
    // The early return destroys `playback`, so its destructor still runs stop().
    playback.watch_->silence();
    return base::unexpected(played.error());
  }
  // The task gets its own reference, so the source outlives this playback if the task ends later.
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
  // Only a failed read yields an error here; a refused push, a pipeline failure or cancellation
  // ends the task without this line.
  if (auto ended = co_await mirror::pcm::pump(*stream, source.get(), std::move(failed))) {
    TQ_INFO(log, "audio stopped: " + ended->display());
  }
}

}  // namespace mirror::audio
