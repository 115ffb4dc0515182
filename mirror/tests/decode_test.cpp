// The decoding path with real GStreamer: H.264 from a scripted phone socket through the video
// task and the pipeline into the paintable's texture.
#include "h264_phone.hpp"
#include "mirror/video_paintable.h"
#include "mirror/video_pipeline.hpp"
#include "mirror/video_task.hpp"
#include "mirror/window.hpp"

#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <atomic>
#include <functional>

namespace {

using test_support::Rgb;

// Runs the default main context until `done` holds or 60 s have passed (shared, busy machines).
bool run_until(const std::function<bool()>& done) {
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return done();
}

Rgb pixel(GdkTexture* texture, int x, int y) {
  const int w = gdk_texture_get_width(texture);
  const int h = gdk_texture_get_height(texture);
  std::vector<guchar> data(static_cast<std::size_t>(w) * h * 4);
  gdk_texture_download(texture, data.data(), static_cast<gsize>(w) * 4);
  const guchar* p = &data[(static_cast<std::size_t>(y) * w + x) * 4];
  return {p[2], p[1], p[0]};  // native-endian ARGB: B G R A in memory
}

class Decoding : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(mirror::window::check_elements());
    auto created = mirror::window::VideoPipeline::create();
    ASSERT_TRUE(created) << created.error().display();
    pipeline = std::move(*created);
    ASSERT_TRUE(pipeline->play());
    g_signal_connect(pipeline->paintable(), "invalidate-size", G_CALLBACK(+[](GdkPaintable*, gpointer self) {
                       ++static_cast<Decoding*>(self)->size_changes;
                     }),
                     this);
  }
  void TearDown() override {
    if (pipeline) g_signal_handlers_disconnect_by_data(pipeline->paintable(), this);
  }

  GdkTexture* texture() const { return tq_video_paintable_get_texture(TQ_VIDEO_PAINTABLE(pipeline->paintable())); }

  mirror::video::VideoTask spawn(std::uint16_t port) {
    return mirror::video::VideoTask::spawn(runtime.executor(),
                                   mirror::gst::Ptr<GstElement>(GST_ELEMENT(gst_object_ref(pipeline->source()))),
                                   {1920, 8000000, 60}, port, [this](std::optional<mirror::Result<void>> outcome) {
                                     done = true;
                                     this->outcome = std::move(outcome);
                                   });
  }

  base::Runtime runtime{2};
  std::unique_ptr<mirror::window::VideoPipeline> pipeline;
  int size_changes = 0;
  bool done = false;
  std::optional<mirror::Result<void>> outcome;
};

TEST_F(Decoding, ShowsThePictureAtTheVideoSizeAndFollowsARotation) {
  test_support::VideoPhone phone(test_support::encode_quadrants(480, 960));
  auto task = spawn(phone.port());
  const auto request = phone.wait_request();
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.end()),
            (std::vector<std::uint8_t>{0, 0, 7, 0x80, 0, 0x7a, 0x12, 0, 0, 0, 0, 60}));

  ASSERT_TRUE(run_until([&] { return texture() != nullptr; }));
  EXPECT_EQ(gdk_paintable_get_intrinsic_width(pipeline->paintable()), 480);
  EXPECT_EQ(gdk_paintable_get_intrinsic_height(pipeline->paintable()), 960);
  EXPECT_EQ(size_changes, 1);
  EXPECT_TRUE(test_support::near(pixel(texture(), 120, 240), test_support::kTopLeft));
  EXPECT_TRUE(test_support::near(pixel(texture(), 360, 240), test_support::kTopRight));
  EXPECT_TRUE(test_support::near(pixel(texture(), 120, 720), test_support::kBottomLeft));
  EXPECT_TRUE(test_support::near(pixel(texture(), 360, 720), test_support::kBottomRight));

  phone.show(test_support::encode_quadrants(960, 480));
  ASSERT_TRUE(run_until([&] { return gdk_paintable_get_intrinsic_width(pipeline->paintable()) == 960; }));
  EXPECT_EQ(gdk_paintable_get_intrinsic_height(pipeline->paintable()), 480);
  EXPECT_EQ(size_changes, 2);
  EXPECT_TRUE(test_support::near(pixel(texture(), 240, 120), test_support::kTopLeft));
  EXPECT_TRUE(test_support::near(pixel(texture(), 720, 360), test_support::kBottomRight));

  task.abort();
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_FALSE(outcome.has_value()) << "an aborted task leaves the slot without a value";
}

TEST_F(Decoding, ThePhoneEndingTheStreamIsTheTaskOutcome) {
  test_support::VideoPhone phone(test_support::encode_quadrants(160, 320));
  auto task = spawn(phone.port());
  ASSERT_TRUE(run_until([&] { return texture() != nullptr; }));
  phone.hang_up();
  ASSERT_TRUE(run_until([&] { return done; }));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().display(), "video stream closed by the phone");
}

TEST_F(Decoding, AStoppedPipelineRefusesTheNextPacket) {
  test_support::VideoPhone phone(test_support::encode_quadrants(160, 320));
  auto task = spawn(phone.port());
  ASSERT_TRUE(run_until([&] { return texture() != nullptr; }));
  pipeline->stop();
  ASSERT_TRUE(run_until([&] { return done; }));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().display(), "video pipeline: Flushing");
}

TEST_F(Decoding, NoPhoneListeningIsAVideoError) {
  std::uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    port = a.local_endpoint().port();
  }
  auto task = spawn(port);
  ASSERT_TRUE(run_until([&] { return done; }));
  ASSERT_TRUE(outcome.has_value() && !*outcome);
  EXPECT_EQ(outcome->error().display(), "video: Connection refused");
}

// A stage made slow by sleeping in a buffer probe on one of the pipeline's pads.
struct SlowStage {
  const char* name;
  const char* element;  // nullptr: only the main thread is slow
  const char* pad;
  bool decoder_falls_behind;
};

void PrintTo(const SlowStage& c, std::ostream* os) { *os << c.name; }

GstPadProbeReturn sleep_probe(GstPad*, GstPadProbeInfo*, gpointer) {
  g_usleep(20'000);
  return GST_PAD_PROBE_OK;
}

// Counts the buffers crossing a pad and keeps the time stamp of the last one.
struct PadCount {
  std::atomic<int> buffers{0};
  std::atomic<GstClockTime> last_pts{GST_CLOCK_TIME_NONE};

  void watch(GstElement* pipeline, const char* element, const char* pad_name) {
    mirror::gst::Ptr<GstElement> e(gst_bin_get_by_name(GST_BIN(pipeline), element));
    mirror::gst::Ptr<GstPad> pad(gst_element_get_static_pad(e.get(), pad_name));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &PadCount::on_buffer, this, nullptr);
  }
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<PadCount*>(data);
    self->last_pts = GST_BUFFER_PTS(gst_pad_probe_info_get_buffer(info));
    ++self->buffers;
    return GST_PAD_PROBE_OK;
  }
};

class Backlog : public testing::TestWithParam<SlowStage> {};

// The phone sends faster than one stage can take while the main thread is busy: the access
// units waiting for the decoder stay bounded, the decoder only ever starts again at a key
// frame, and the main thread then shows the newest frame once instead of working through a
// queue.
TEST_P(Backlog, StaysBoundedAndShowsTheNewestFrame) {
  const SlowStage& c = GetParam();
  ASSERT_TRUE(mirror::window::check_elements());
  static const auto units = test_support::encode_moving(320, 640, 240, 60);
  auto created = mirror::window::VideoPipeline::create();
  ASSERT_TRUE(created) << created.error().display();
  auto& pipeline = **created;
  std::vector<GstClockTime> shown;
  pipeline.set_texture_observer([&](GstClockTime pts) { shown.push_back(pts); });
  PadCount left_source, decoded, converted;
  left_source.watch(pipeline.pipeline(), "src", "src");
  decoded.watch(pipeline.pipeline(), "decoded", "sink");
  converted.watch(pipeline.pipeline(), "sink", "sink");
  if (c.element) {
    mirror::gst::Ptr<GstElement> e(gst_bin_get_by_name(GST_BIN(pipeline.pipeline()), c.element));
    mirror::gst::Ptr<GstPad> pad(gst_element_get_static_pad(e.get(), c.pad));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, sleep_probe, nullptr, nullptr);
  }
  ASSERT_TRUE(pipeline.play());

  mirror::window::KeyFrameGate gate;
  std::vector<bool> admitted;
  guint64 most_queued = 0;
  for (const auto& unit : units) {
    // From the first decoded frame on: the decoder's start-up is not what is measured here.
    if (admitted.size() == 1) {
      const gint64 started = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
      while (decoded.buffers == 0 && g_get_monotonic_time() < started) g_usleep(5'000);
    }
    auto fed = mirror::window::feed_source(pipeline.source(), gate, unit.data, unit.key_frame);
    ASSERT_TRUE(fed) << fed.error().display();
    admitted.push_back(*fed);
    most_queued = std::max(most_queued, gst_app_src_get_current_level_buffers(GST_APP_SRC(pipeline.source())));
    // 125 units a second: more than a slowed stage takes, far less than the decoder does.
    g_usleep(8'000);
  }
  const int pushed = static_cast<int>(std::count(admitted.begin(), admitted.end(), true));

  EXPECT_LE(most_queued, mirror::window::kMaxQueuedAccessUnits);
  int resumed = 0;
  for (std::size_t i = 1; i < units.size(); ++i) {
    if (admitted[i] && !admitted[i - 1]) {
      EXPECT_TRUE(units[i].key_frame) << "decoding resumed at unit " << i;
      ++resumed;
    }
  }
  if (c.decoder_falls_behind) {
    EXPECT_LT(pushed, static_cast<int>(units.size()));
    EXPECT_GE(resumed, 1) << "the gate opens again at a key frame";
  } else {
    EXPECT_EQ(pushed, static_cast<int>(units.size())) << "the decoder is fed every access unit";
  }

  // Still busy: everything pushed is decoded without the main thread, and the newest
  // frame is converted.
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while ((decoded.buffers < pushed || converted.last_pts != left_source.last_pts) && g_get_monotonic_time() < deadline) {
    g_usleep(5'000);
  }
  EXPECT_EQ(decoded.buffers, pushed);
  EXPECT_EQ(left_source.buffers, pushed);
  if (c.element && std::string_view(c.element) == "sink") {
    EXPECT_LT(converted.buffers, pushed) << "decoded frames are skipped in front of the slow conversion";
  }

  // The probe runs just before the sink hands the frame on.
  g_usleep(200'000);
  ASSERT_TRUE(run_until([&] { return !shown.empty() && shown.back() == left_source.last_pts; }));
  g_usleep(100'000);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(shown.size(), 1u) << "only the newest frame reaches the main thread";
  pipeline.stop();
}

INSTANTIATE_TEST_SUITE_P(Stages, Backlog,
                         testing::Values(SlowStage{"main_thread", nullptr, nullptr, false},
                                         // On the decoder's thread, after decoding.
                                         SlowStage{"decoder", "decoded", "sink", true},
                                         SlowStage{"conversion", "sink", "sink", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A phone's full-size stream at its own pace, before the window has said how large it draws
// the frames: the decoder keeps up, so nothing waits long enough in front of it to be dropped.
TEST(FullSizeStream, KeepsTheDecoderFed) {
  ASSERT_TRUE(mirror::window::check_elements());
  const auto units = test_support::encode_moving(1080, 2400, 240, 120);
  auto created = mirror::window::VideoPipeline::create();
  ASSERT_TRUE(created) << created.error().display();
  auto& pipeline = **created;
  ASSERT_TRUE(pipeline.play());
  mirror::window::KeyFrameGate gate;
  int pushed = 0;
  const gint64 start = g_get_monotonic_time();
  for (std::size_t i = 0; i < units.size(); ++i) {
    const gint64 due = start + static_cast<gint64>(i) * G_USEC_PER_SEC / 60;
    if (const gint64 wait = due - g_get_monotonic_time(); wait > 0) g_usleep(static_cast<gulong>(wait));
    auto fed = mirror::window::feed_source(pipeline.source(), gate, units[i].data, units[i].key_frame);
    ASSERT_TRUE(fed) << fed.error().display();
    pushed += *fed;
  }
  EXPECT_EQ(pushed, static_cast<int>(units.size()));
  pipeline.stop();
}

TEST(CheckFactories, FirstMissingNameInOrder) {
  ASSERT_TRUE(mirror::window::check_elements());
  const std::vector<std::string> present{"appsrc", "h264parse", "appsink"};
  EXPECT_TRUE(mirror::window::check_factories(present));
  const std::vector<std::string> missing{"appsrc", "no-such-sink", "h264parse", "also-missing"};
  auto r = mirror::window::check_factories(missing);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().get<mirror::Error::MissingElement>());
  EXPECT_EQ(r.error().get<mirror::Error::MissingElement>()->name, "no-such-sink");
}

}  // namespace
