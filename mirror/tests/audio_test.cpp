// Phone sound through a private PulseAudio server: what the null sink plays, and how the bridge
// ends when the sound server dies or the phone's stream does.
#include "mirror/audio.hpp"

#include "base/runtime.hpp"
#include "pulse_peers.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/phone_peer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>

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
