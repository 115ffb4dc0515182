// The decoding path with real GStreamer: H.264 from a scripted phone socket through the video
// task and the pipeline into the paintable's texture.
#include "h264_phone.hpp"
#include "mirror/video_paintable.h"
#include "mirror/video_pipeline.hpp"
#include "mirror/video_task.hpp"
#include "mirror/window.hpp"

#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using mirror_test::Rgb;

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
    ASSERT_TRUE(window::check_elements());
    auto created = window::VideoPipeline::create();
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

  video::VideoTask spawn(std::uint16_t port) {
    return video::VideoTask::spawn(runtime.executor(),
                                   mirror::gst::Ptr<GstElement>(GST_ELEMENT(gst_object_ref(pipeline->source()))),
                                   {1920, 8000000, 60}, port, [this](std::optional<mirror::Result<void>> outcome) {
                                     done = true;
                                     this->outcome = std::move(outcome);
                                   });
  }

  base::Runtime runtime{2};
  std::unique_ptr<window::VideoPipeline> pipeline;
  int size_changes = 0;
  bool done = false;
  std::optional<mirror::Result<void>> outcome;
};

TEST_F(Decoding, ShowsThePictureAtTheVideoSizeAndFollowsARotation) {
  mirror_test::VideoPhone phone(mirror_test::encode_quadrants(480, 960));
  auto task = spawn(phone.port());
  const auto request = phone.wait_request();
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.end()),
            (std::vector<std::uint8_t>{0, 0, 7, 0x80, 0, 0x7a, 0x12, 0, 0, 0, 0, 60}));

  ASSERT_TRUE(run_until([&] { return texture() != nullptr; }));
  EXPECT_EQ(gdk_paintable_get_intrinsic_width(pipeline->paintable()), 480);
  EXPECT_EQ(gdk_paintable_get_intrinsic_height(pipeline->paintable()), 960);
  EXPECT_EQ(size_changes, 1);
  EXPECT_TRUE(mirror_test::near(pixel(texture(), 120, 240), mirror_test::kTopLeft));
  EXPECT_TRUE(mirror_test::near(pixel(texture(), 360, 240), mirror_test::kTopRight));
  EXPECT_TRUE(mirror_test::near(pixel(texture(), 120, 720), mirror_test::kBottomLeft));
  EXPECT_TRUE(mirror_test::near(pixel(texture(), 360, 720), mirror_test::kBottomRight));

  phone.show(mirror_test::encode_quadrants(960, 480));
  ASSERT_TRUE(run_until([&] { return gdk_paintable_get_intrinsic_width(pipeline->paintable()) == 960; }));
  EXPECT_EQ(gdk_paintable_get_intrinsic_height(pipeline->paintable()), 480);
  EXPECT_EQ(size_changes, 2);
  EXPECT_TRUE(mirror_test::near(pixel(texture(), 240, 120), mirror_test::kTopLeft));
  EXPECT_TRUE(mirror_test::near(pixel(texture(), 720, 360), mirror_test::kBottomRight));

  task.abort();
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_FALSE(outcome.has_value()) << "an aborted task leaves the slot without a value";
}

TEST_F(Decoding, ThePhoneEndingTheStreamIsTheTaskOutcome) {
  mirror_test::VideoPhone phone(mirror_test::encode_quadrants(160, 320));
  auto task = spawn(phone.port());
  ASSERT_TRUE(run_until([&] { return texture() != nullptr; }));
  phone.hang_up();
  ASSERT_TRUE(run_until([&] { return done; }));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().display(), "video stream closed by the phone");
}

TEST_F(Decoding, AStoppedPipelineRefusesTheNextPacket) {
  mirror_test::VideoPhone phone(mirror_test::encode_quadrants(160, 320));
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

TEST(CheckFactories, FirstMissingNameInOrder) {
  ASSERT_TRUE(window::check_elements());
  const std::vector<std::string> present{"appsrc", "h264parse", "appsink"};
  EXPECT_TRUE(window::check_factories(present));
  const std::vector<std::string> missing{"appsrc", "no-such-sink", "h264parse", "also-missing"};
  auto r = window::check_factories(missing);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().get<mirror::Error::MissingElement>());
  EXPECT_EQ(r.error().get<mirror::Error::MissingElement>()->name, "no-such-sink");
}

}  // namespace
