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
