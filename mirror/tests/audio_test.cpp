// Phone sound through a private PulseAudio server: what the null sink plays, and how the bridge
// ends when the sound server dies or the phone's stream does.
#include "mirror/audio.hpp"
#include "mirror/virtual_mic.hpp"

#include "base/runtime.hpp"
#include "pulse_peers.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/phone_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mirror_test::EmulatorPhone;
using mirror_test::PulseServer;

bool eventually(const std::function<bool()>& done, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Reads the 4-byte request first, as the phone does: closing with it unread would reset the
// connection instead of ending the stream.
boost::asio::awaitable<void> send_and_close(test_support::Peer& peer, std::vector<std::uint8_t> bytes) {
  auto socket = co_await peer.accept();
  std::array<std::uint8_t, 4> request{};
  co_await boost::asio::async_read(socket, boost::asio::buffer(request), boost::asio::use_awaitable);
  co_await test_support::send_bytes(socket, std::move(bytes));
}

class AudioBridge : public ::testing::Test {
protected:
  test_support::LogCapture logs{"info"};
  PulseServer pulse;
  base::Runtime rt{2};
};

TEST_F(AudioBridge, PlaysThePhonesToneWhole) {
  EmulatorPhone phone("AUDIO1", {"--audio-hz", "1000", "--pcm-split"});
  mirror_test::Recorder recorder("out.monitor");
  auto playback = mirror::audio::start(rt.executor(), phone.forward("tarnquill-audio"));
  ASSERT_TRUE(playback) << playback.error().display();

  const auto tone = mirror_test::check_tone(recorder.tone_second());
  EXPECT_NEAR(tone.crossings, 1000, 10);
  EXPECT_LE(tone.longest_gap, 10) << "a gap in the tone";
  EXPECT_EQ(logs.matching("phone audio playing on the PC").size(), 1u);

  playback->stop();
  EXPECT_TRUE(eventually([&] { return playback->is_finished(); }));
  EXPECT_TRUE(logs.matching("audio stopped").empty());
}

// 20 ms of a stereo sine at `hz`, a multiple of 50 Hz so that chunks join seamlessly.
std::vector<std::uint8_t> tone_chunk(int hz) {
  std::vector<std::uint8_t> out;
  for (int n = 0; n < 960; ++n) {
    const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * n / 48000)));
    for (int channel = 0; channel < 2; ++channel) {
      out.push_back(static_cast<std::uint8_t>(value & 0xff));
      out.push_back(static_cast<std::uint8_t>(value >> 8));
    }
  }
  return out;
}

// A phone that sends its sound in real time, a chunk every 20 ms: 1 kHz, and 500 Hz once
// `switched` is set; `sent` counts the chunks.
struct PacedPhone {
  std::atomic<bool> switched{false};
  std::atomic<int> sent{0};
};

boost::asio::awaitable<void> paced_phone(test_support::Peer& peer, PacedPhone& phone) {
  auto socket = co_await peer.accept();
  std::array<std::uint8_t, 4> request{};
  co_await boost::asio::async_read(socket, boost::asio::buffer(request), boost::asio::use_awaitable);
  const auto before = tone_chunk(1000);
  const auto after = tone_chunk(500);
  boost::asio::steady_timer next(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::now());
  for (;;) {
    co_await boost::asio::async_write(socket, boost::asio::buffer(phone.switched ? after : before),
                                      boost::asio::use_awaitable);
    ++phone.sent;
    next.expires_at(next.expiry() + 20ms);
    co_await next.async_wait(boost::asio::use_awaitable);
  }
}

// The frames of `left` in periods of 1 kHz (the other tone here has periods twice as long).
std::size_t frames_of_1khz(const std::vector<std::int16_t>& left) {
  std::size_t frames = 0;
  std::size_t last = 0;
  for (std::size_t i = 1; i < left.size(); ++i) {
    if (left[i - 1] >= 0 || left[i] < 0) continue;
    if (last != 0 && i - last < 72) frames += i - last;
    last = i;
  }
  return frames;
}

// An idle sink can take a second to start its stream (here: held suspended) and its clock stands
// still meanwhile. Once it plays, the phone's sound comes without a gap from its first sample on,
// and of what waited no more is heard than what the sink held before it stood still (its 200 ms
// buffer) and its latency's worth: the rest is too late and would stay as latency. Held for less
// than the source's bound of a second, and for longer; the phone's sound on the default output
// and the phone's microphone on its own sink.
TEST_F(AudioBridge, ASinkThatStartsLatePlaysThePhonesSoundOfNowWithoutAGap) {
  struct Case {
    bool microphone;
    int held;
  };
  for (const auto& c : {Case{false, 20}, Case{false, 65}, Case{true, 20}, Case{true, 65}}) {
    SCOPED_TRACE(std::string(c.microphone ? "microphone" : "phone sound") + ", " + std::to_string(c.held) +
                 " chunks sent while the sink stood still");
    std::optional<mirror::webcam::VirtualMic> mic;
    if (c.microphone) {
      mic = mirror::webcam::VirtualMic::setup();
      ASSERT_TRUE(mic);
    }
    const std::string sink = mic ? mic->names().sink : "out";
    ASSERT_EQ(mirror_test::pactl({"suspend-sink", sink, "1"}).status, 0);
    mirror_test::Recorder recorder(mic ? mic->names().source : "out.monitor");
    test_support::Peer peer(rt);
    PacedPhone sender;
    auto phone = base::Task<void>::spawn(rt.executor(), paced_phone(peer, sender));
    std::optional<mirror::audio::AudioPlayback> playback;
    base::Task<void> feeding;
    if (mic) {
      feeding = base::Task<void>::spawn(rt.executor(), mirror::webcam::mic_task(mic->source(), peer.port(), mic->failed()));
    } else {
      auto started = mirror::audio::start(rt.executor(), peer.port());
      ASSERT_TRUE(started) << started.error().display();
      playback = std::move(*started);
    }
    ASSERT_TRUE(eventually([&] { return sender.sent >= c.held; }));
    sender.switched = true;
    ASSERT_EQ(mirror_test::pactl({"suspend-sink", sink, "0"}).status, 0);

    const auto left = recorder.after_first_sound(0, 48000);
    ASSERT_EQ(left.size(), 48000u);
    EXPECT_LE(mirror_test::check_tone(left).longest_gap, 10) << "a gap in the sound";
    EXPECT_LE(frames_of_1khz(left), 300u * 48) << "sound that waited while the sink stood still";
  }
}

// Stopping it afterwards can deadlock inside GStreamer's sound sink; the stop gives up after 2 s.
TEST_F(AudioBridge, ADeadSoundServerEndsTheBridgeWithOneWarning) {
  EmulatorPhone phone("AUDIO2");
  auto playback = mirror::audio::start(rt.executor(), phone.forward("tarnquill-audio"));
  ASSERT_TRUE(playback) << playback.error().display();
  ASSERT_TRUE(eventually([&] { return !logs.matching("phone audio playing on the PC").empty(); }));

  pulse.process().kill_and_wait();
  EXPECT_TRUE(eventually([&] { return playback->is_finished(); }));
  const auto warnings = logs.matching("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("audio: video pipeline: "), std::string::npos) << warnings[0];
}

TEST_F(AudioBridge, AStalledSoundServerKeepsTheQueueBounded) {
  EmulatorPhone phone("AUDIO3");
  auto playback = mirror::audio::start(rt.executor(), phone.forward("tarnquill-audio"));
  ASSERT_TRUE(playback) << playback.error().display();
  ASSERT_TRUE(eventually([&] { return !logs.matching("phone audio playing on the PC").empty(); }));

  pulse.process().signal(SIGSTOP);
  // The sink takes what its buffer holds, then the source fills up to its bound...
  EXPECT_TRUE(eventually([&] { return playback->queued_bytes() + 2 * 3840 >= mirror::pcm::kMaxQueuedBytes; }));
  // ...and stays there while the phone goes on sending.
  std::this_thread::sleep_for(1s);
  EXPECT_LE(playback->queued_bytes(), mirror::pcm::kMaxQueuedBytes);
  EXPECT_FALSE(playback->is_finished());
  pulse.process().signal(SIGCONT);
}

// The follower fed the sink's clock less the pipeline's as it moves, one observation per buffer,
// each correction it asks for moving the sink's clock back as the sink does; the corrections.
std::vector<std::int64_t> corrections_for(const std::vector<std::int64_t>& offsets) {
  constexpr std::int64_t kTolerance = 40'000'000;  // the sink's default drift tolerance, in ns
  mirror::pcm::ClockFollower follower;
  std::vector<std::int64_t> corrections;
  std::int64_t corrected = 0;
  for (const auto offset : offsets) {
    if (const auto correction = follower.observe(offset - corrected, kTolerance)) {
      corrections.push_back(correction);
      corrected += correction;
    }
  }
  return corrections;
}

TEST(ClockFollower, TakesTheSinksLateStartAtOnceAndAveragesDrift) {
  constexpr std::int64_t kMs = 1'000'000;
  // A steady offset within the tolerance stays.
  EXPECT_TRUE(corrections_for(std::vector<std::int64_t>(200, -5 * kMs)).empty());
  // A sink whose clock stood still a second while the pipeline's ran: one step, not dozens.
  std::vector<std::int64_t> late{-2 * kMs, -3 * kMs};
  for (int i = 0; i < 200; ++i) late.push_back(-1000 * kMs - (i % 3) * kMs);
  EXPECT_EQ(corrections_for(late), std::vector<std::int64_t>{-1000 * kMs});
  // Slow drift, 40 ms over 400 buffers, is still corrected, in steps of under the tolerance.
  std::vector<std::int64_t> drift;
  for (int i = 0; i < 400; ++i) drift.push_back(i * kMs / 10);
  const auto steps = corrections_for(drift);
  ASSERT_FALSE(steps.empty());
  for (const auto step : steps) EXPECT_TRUE(step > 20 * kMs && step < 40 * kMs) << step;
}

// The ends of the phone's stream, read by the stream task itself into a fakesink pipeline: the
// sound server's own start can fail under load, and that failure is not what is tested here.
mirror::pcm::Pipeline quiet_pipeline() {
  auto parsed = mirror::pcm::parse("appsrc name=src is-live=true do-timestamp=true format=time ! fakesink sync=false");
  EXPECT_TRUE(parsed);
  EXPECT_TRUE(mirror::pcm::play(parsed->pipeline.get()));
  return std::move(*parsed);
}

mirror::gst::Ptr<GstElement> source_of(const mirror::pcm::Pipeline& pipeline) {
  return mirror::gst::Ptr<GstElement>(GST_ELEMENT(gst_object_ref(pipeline.source.get())));
}

TEST_F(AudioBridge, EndsOfTheStream) {
  {
    // Nothing listens on the port: bound and not listening, so no other test can take it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket closed(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto pipeline = quiet_pipeline();
    rt.block_on(mirror::audio::stream_task(source_of(pipeline), closed.local_endpoint().port(), base::Signal{}));
    EXPECT_EQ(logs.matching("WARN").size(), 1u);
    EXPECT_EQ(logs.matching("audio: audio: Connection refused").size(), 1u);
    mirror::stop_pipeline(pipeline.pipeline.get());
  }
  {
    // The phone ends the stream after a sample and an odd byte: half a frame, nothing pushed.
    test_support::Peer peer(rt);
    auto pipeline = quiet_pipeline();
    auto task = base::Task<void>::spawn(rt.executor(), mirror::audio::stream_task(source_of(pipeline), peer.port(),
                                                                                  base::Signal{}));
    rt.block_on(send_and_close(peer, {1, 2, 3}));
    EXPECT_TRUE(eventually([&] { return task.finished(); }));
    EXPECT_EQ(logs.matching("audio stopped: audio stream closed by the phone").size(), 1u);
    EXPECT_EQ(logs.matching("WARN").size(), 1u);
    mirror::stop_pipeline(pipeline.pipeline.get());
  }
  {
    // A playback stopped while its read waits: no end of the stream is reported.
    test_support::Peer peer(rt);
    auto playback = mirror::audio::start(rt.executor(), peer.port());
    ASSERT_TRUE(playback) << playback.error().display();
    auto socket = rt.block_on(peer.accept());
    ASSERT_TRUE(eventually([&] { return logs.matching("phone audio playing on the PC").size() == 2; }));
    playback->stop();
    EXPECT_TRUE(eventually([&] { return playback->is_finished(); }));
    EXPECT_EQ(logs.matching("audio stopped").size(), 1u);
  }
}

}  // namespace
