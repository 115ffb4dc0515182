#pragma once
// What phone sound and the phone microphone share: a pipeline fed raw PCM through a bounded
// application source, a watch that ends the feeding task when the pipeline fails, and the
// loop that moves chunks from the phone's socket into the source.
#include "base/channel.hpp"
#include "base/log.hpp"
#include "mirror/error.hpp"
#include "mirror/launch.hpp"
#include "mirror/gst.hpp"
#include "streams/audio.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace mirror::pcm {

// Signed 16-bit little-endian, 48000 Hz, 2 channels, interleaved.
inline constexpr const char* kCaps = "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved";
// One second of the stream: no more waits in the source while its sink stalls (a leaky source
// drops the oldest instead). Less cuts the start of the sound: the sink takes nothing until its
// sound-server stream runs, and the backlog of that start was measured at 570 ms.
inline constexpr std::uint64_t kMaxQueuedBytes = 48000 * 4;

using Pipeline = mirror::AppPipeline;

// Set once a sound pipeline's stop had to be left behind: GStreamer's sound sink then holds the
// process's shared PulseAudio lock for good, and making another sink would hang its caller. From
// then on sound pipelines are refused with kSoundStuck instead.
bool sound_stuck();
void mark_sound_stuck();
inline constexpr const char* kSoundStuck = "sound output stuck since the sound server died; restart TarnQuill";

// Parses `launch`, finds its application source "src", gives it the stream's caps and
// kMaxQueuedBytes as its bound. Errors: `Gst`, `Pipeline` "not a pipeline", `Pipeline` "no appsrc".
mirror::Result<Pipeline> parse(const char* launch);

// Sets the playing state; on failure the pipeline is set back to null.
mirror::Result<void> play(GstElement* pipeline);

// Owns a synchronous handler on the pipeline's bus. The first error the pipeline posts is logged
// at WARN on `log` as `prefix` followed by the `Pipeline` error's text, and sets `failed()`.
// Nothing else reads that bus, so every message is dropped there.
class ErrorWatch {
public:
  ErrorWatch(GstElement* pipeline, base::log::Target& log, std::string prefix);
  ~ErrorWatch();
  ErrorWatch(const ErrorWatch&) = delete;
  ErrorWatch& operator=(const ErrorWatch&) = delete;

  base::Signal failed() const;
  // Errors from now on (of a pipeline being stopped) are neither logged nor signalled.
  void silence();

private:
  struct State;
  mirror::gst::Ptr<GstBus> bus_;
  std::shared_ptr<State> state_;
};

// How the sink's clock follows the pipeline's. The sink's clock stands still until the sound server
// plays the stream, which can be a second after the stream opens (an idle sink, a device waking
// up), while the phone goes on sending. GStreamer's skew slaving takes that jump through a running
// average, in dozens of steps that each move where the queued sound lands in the sink: gaps in the
// first seconds. Here a jump of the whole drift tolerance in one observation is taken at once (what
// came meanwhile is late and dropped); smaller skew is averaged and corrected as GStreamer does.
class ClockFollower {
public:
  // `skew_ns`: the sink's clock less the pipeline's since their calibration. Returns the skew to
  // correct now, 0 for none.
  std::int64_t observe(std::int64_t skew_ns, std::int64_t tolerance_ns);
  // After a new calibration the next observation stands alone.
  void restart() { fresh_ = true; }

private:
  std::int64_t average_ = 0;
  bool fresh_ = true;
};

// Keeps `pipeline`'s sound current after its sink stalls or starts late: every sound sink of the
// pipeline, also one made while it starts, follows the pipeline clock through a ClockFollower; the
// source drops its oldest sound when full; sound already too late for the sink is dropped before
// conversion. Before the pipeline plays.
void keep_current(const Pipeline& pipeline);

// The samples as little-endian bytes in one new buffer, pushed into `source`; false when refused.
bool push_samples(GstElement* source, std::span<const std::int16_t> samples);

// Moves chunks from `stream` into `source`, whole stereo frames only, waiting while the source
// holds kMaxQueuedBytes unless it drops its oldest sound itself (a leaky source), until a read
// fails (that error is the outcome), or a push is refused, `failed` is set or the task is
// cancelled (no outcome).
boost::asio::awaitable<std::optional<streams::audio::Error>> pump(streams::audio::AudioStream& stream, GstElement* source,
                                                                   base::Signal failed);

}  // namespace mirror::pcm
