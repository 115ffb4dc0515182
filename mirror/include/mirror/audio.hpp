#pragma once
// Phone sound on the computer: the phone's PCM from its audio socket into a pipeline that
// converts, resamples and plays it on the default output.
#include "base/channel.hpp"
#include "base/task.hpp"
#include "mirror/error.hpp"
#include "mirror/pcm_source.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace mirror::audio {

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

// One running playback. Releasing it stops it, so playback never outlives its handle.
class AudioPlayback {
public:
  AudioPlayback(AudioPlayback&&) noexcept = default;
  AudioPlayback& operator=(AudioPlayback&& other) noexcept;
  ~AudioPlayback();

  // True once the stream task has ended, for whatever reason (also a failed pipeline).
  bool is_finished() const;
  // Aborts the stream task and sets the pipeline to the null state; harmless when repeated.
  void stop();
  // Bytes waiting in the source for the sink; for measurements.
  std::uint64_t queued_bytes() const;

private:
  friend mirror::Result<AudioPlayback> start(boost::asio::any_io_executor runtime, std::uint16_t port);
  AudioPlayback() = default;

  mirror::pcm::Pipeline pipeline_;
  std::unique_ptr<mirror::pcm::ErrorWatch> watch_;
  base::Task<void> task_;
};

// Builds and plays the pipeline and spawns the stream task on `runtime`. Any thread.
mirror::Result<AudioPlayback> start(boost::asio::any_io_executor runtime, std::uint16_t port);

// Connects to the phone's audio socket at `port` and pushes every chunk into `source` until the
// stream ends, a push is refused or `failed` is set.
boost::asio::awaitable<void> stream_task(mirror::gst::Ptr<GstElement> source, std::uint16_t port, base::Signal failed);

}  // namespace mirror::audio
