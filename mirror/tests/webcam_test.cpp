// The webcam bridge: the camera request's bytes, the element settings, the loopback device
// scan on a fake sysfs tree, and the pipeline fed with real H.264 of four coloured quadrants
// from a scripted camera socket, with an appsink of the loopback sink's caps in its place.
#include "h264_phone.hpp"
#include "pulse_peers.hpp"
#include "mirror/webcam.hpp"
#include "test_support/log_capture.hpp"

#include "base/runtime.hpp"
#include "config/i18n.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace webcam = mirror::webcam;
using tcp = asio::ip::tcp;
using test_support::Bytes;
using test_support::Rgb;

// --- the request and the element settings -------------------------------------------------

TEST(CameraRequest, EncodesFiveBigEndianFields) {
  struct Case {
    bool front, wide;
    streams::video::VideoRequest request;
    std::array<std::uint8_t, 20> bytes;
  };
  // The five fields are four bytes each: front, size, bit rate, rate, and a last one that is 0 for
  // wide and 1 otherwise. 1280 is 0x0500 and 960 is 0x03c0. The size 0xfffffffe fills all four
  // bytes, so a lost or swapped byte would show.
  const Case cases[] = {
      {true, true, {1280, 8000000, 30}, {0, 0, 0, 1, 0, 0, 5, 0, 0, 0x7a, 0x12, 0, 0, 0, 0, 30, 0, 0, 0, 0}},
      {false, false, {960, 8000000, 15}, {0, 0, 0, 0, 0, 0, 3, 0xc0, 0, 0x7a, 0x12, 0, 0, 0, 0, 15, 0, 0, 0, 1}},
      {true, false, {0xfffffffe, 1, 0}, {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((webcam::CameraRequest{c.front, c.request, c.wide}.encode()), c.bytes) << c.request.max_size;
  }
}

// A base of 1280 x 720 at 30 frames a second. The arguments are the settings that change the shape
// or direction of the picture; tests overwrite other fields as they need.
webcam::WebcamOptions options_of(bool wide, std::uint32_t rotation, bool mirror) {
  webcam::WebcamOptions o;
  o.device = "/dev/video7";
  o.request = {1280, webcam::kBitRate, 30};
  o.width = 1280;
  o.height = 720;
  o.fps = 30;
  o.wide = wide;
  o.rotation = rotation;
  o.mirror = mirror;
  return o;
}

// Reads an enum property as its number and looks up the short name in the property's own enum
// class. That lets the test compare names such as "clockwise" instead of numbers. A number outside
// the enum gives an empty string.
std::string enum_nick(GstElement* element, const char* property) {
  gint value = 0;
  g_object_get(element, property, &value, nullptr);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  GEnumValue* v = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, value);
  return v ? v->value_nick : "";
}

TEST(ElementSettings, ReachTheCameraPipelineByEnumNick) {
  struct Case {
    bool wide;
    std::uint32_t rotation;
    bool mirror;
    const char* turn;
    const char* flip;
    int ratio_n, ratio_d;
  };
  // Rotation counts quarter turns clockwise, and wide selects 16:9 over 4:3. Rotation 5 is 101 in
  // binary, whose low two bits are 1, the same as a single turn.
  const Case cases[] = {
      {true, 0, false, "none", "none", 16, 9},
      {false, 1, true, "clockwise", "horizontal-flip", 4, 3},
      {true, 2, false, "rotate-180", "none", 16, 9},
      {true, 3, true, "counterclockwise", "horizontal-flip", 16, 9},
      {false, 5, false, "clockwise", "none", 4, 3},  // only the two low bits count
  };
  gst_init(nullptr, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    // The head is joined to the real loopback sink. Parsing and setting properties does not open a
    // device, so /dev/video7 need not exist.
    auto parsed = webcam::parse_pipeline(std::string(webcam::kCameraHead) + " ! " + webcam::kLoopbackSink);
    ASSERT_TRUE(parsed) << parsed.error().display();
    const auto settings = webcam::element_settings(options_of(c.wide, c.rotation, c.mirror));
    webcam::apply_settings(parsed->pipeline.get(), settings);
    // gst_bin_get_by_name returns a new reference, which Ptr releases at the end of each
    // expression. The pipeline keeps the elements alive between the lookups.
    auto by_name = [&](const char* name) {
      return mirror::gst::Ptr<GstElement>(gst_bin_get_by_name(GST_BIN(parsed->pipeline.get()), name));
    };
    EXPECT_EQ(enum_nick(by_name("turn").get(), "method"), c.turn);
    EXPECT_EQ(enum_nick(by_name("mirror").get(), "method"), c.flip);
    gchar* device = nullptr;
    // Reading a string property gives a copy that the caller has to free.
    g_object_get(by_name("sink").get(), "device", &device, nullptr);
    EXPECT_STREQ(device, "/dev/video7");
    g_free(device);
    // A fraction is not a plain C type, so it is read through a GValue, which must be initialised
    // with the fraction type before use and unset after.
    GValue ratio = G_VALUE_INIT;
    g_value_init(&ratio, GST_TYPE_FRACTION);
    g_object_get_property(G_OBJECT(by_name("crop").get()), "aspect-ratio", &ratio);
    EXPECT_EQ(gst_value_get_fraction_numerator(&ratio), c.ratio_n);
    EXPECT_EQ(gst_value_get_fraction_denominator(&ratio), c.ratio_d);
    g_value_unset(&ratio);
    GstCaps* caps = nullptr;
    // The caps come with a reference of their own, released below. They may be null if the
    // property was not set, hence the checks.
    g_object_get(by_name("mode").get(), "caps", &caps, nullptr);
    mirror::gst::CapsPtr expected(
        gst_caps_from_string("video/x-raw,width=1280,height=720,framerate=30/1,pixel-aspect-ratio=1/1"));
    EXPECT_TRUE(caps && gst_caps_is_equal(caps, expected.get()));
    if (caps) gst_caps_unref(caps);
  }
}

TEST(ParsePipeline, ReportsEachKindOfBadLaunchString) {
  gst_init(nullptr, nullptr);
  // An unknown element is GStreamer's own error, so only its kind is checked and not its wording.
  // A lone "fakesrc" parses into an element rather than a pipeline. In the third string an element
  // named src exists but has the wrong type, so the name alone is not enough.
  EXPECT_TRUE(webcam::parse_pipeline("no_such_element_x ! fakesink").error().get<mirror::Error::Gst>());
  EXPECT_EQ(webcam::parse_pipeline("fakesrc").error().display(), "video pipeline: not a pipeline");
  EXPECT_EQ(webcam::parse_pipeline("fakesrc name=src ! fakesink").error().display(), "video pipeline: no appsrc");
  EXPECT_TRUE(webcam::parse_pipeline("appsrc name=src ! fakesink"));
}

// --- the device scan ------------------------------------------------------------------------

// A sysfs tree: class entries are links into "devices", inside or outside "devices/virtual".
class FakeSysfs {
public:
  FakeSysfs() { fs::create_directories(class_dir()); }
  fs::path class_dir() const { return root_ / "class" / "video4linux"; }

  // Without a name the "name" file is not written, which stands for a device whose name cannot be
  // read.
  void add(const std::string& entry, bool is_virtual, const std::optional<std::string>& name) {
    // Whether a device is virtual shows only in where its link leads, so the two kinds differ in
    // their path under "devices".
    const fs::path device = root_ / "devices" / (is_virtual ? "virtual" : "pci0000:00/0000:00:14.0/usb1") /
                            "video4linux" / entry;
    fs::create_directories(device);
    if (name) std::ofstream(device / "name") << *name;
    // The link target is relative to the class directory. That directory must already exist, which
    // the constructor sees to.
    fs::create_directory_symlink(fs::relative(device, class_dir()), class_dir() / entry);
  }

private:
  test_support::TempDir tmp_{"tq-sysfs"};
  // Initialised from tmp_, so it has to stay declared after it.
  fs::path root_ = tmp_.path();
};

TEST(FindLoopbackDevice, PrefersOurNameThenAnyVirtualDevice) {
  struct Entry {
    const char* entry;
    bool is_virtual;
    std::optional<std::string> name;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::optional<std::string> expected;
  };
  const Entry builtin{"video2", false, "Integrated Camera: Integrated C"};
  const Entry other{"video10", true, "Dummy video device (0x0000)"};
  // The newline at the end is part of the file, as in real sysfs, and must not stop the name from
  // matching.
  const Entry ours{"video11", true, "TarnQuill Camera\n"};
  // Our name beats both the order of the entries and the virtual check. Otherwise the first
  // virtual device in sorted order is taken, and a hardware camera is never offered. Names compare
  // as text, so "video10" comes before "video3".
  const Case cases[] = {
      {"our name wins", {builtin, other, ours}, "/dev/video11"},
      {"then the first virtual device, video10 before video2", {builtin, other, Entry{"video3", true, "x"}},
       "/dev/video10"},
      {"our name even outside devices/virtual", {Entry{"video4", false, "TarnQuill Camera"}, other}, "/dev/video4"},
      {"no virtual device", {builtin}, std::nullopt},
      {"an unreadable name is empty", {Entry{"video12", true, std::nullopt}}, "/dev/video12"},
      {"empty directory", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSysfs sysfs;
    for (const auto& e : c.entries) sysfs.add(e.entry, e.is_virtual, e.name);
    EXPECT_EQ(webcam::find_loopback_device(sysfs.class_dir()), c.expected);
  }
  // A missing directory gives the same answer as an empty one, not an exception.
  EXPECT_EQ(webcam::find_loopback_device("/nonexistent/class/video4linux"), std::nullopt);
}

TEST(ScanDevices, SortsByPathComponentsAndReadsNames) {
  // Added in the reverse of the expected order, so the result cannot come from creation order. As
  // text, "video10" sorts before "video2", since '1' is less than '2'. The names lose white space
  // at both ends.
  FakeSysfs sysfs;
  sysfs.add("video2", false, "cam\n");
  sysfs.add("video10", true, " loop ");
  const auto devices = webcam::scan_devices(sysfs.class_dir());
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].path, "/dev/video10");
  EXPECT_EQ(devices[0].name, "loop");
  EXPECT_TRUE(devices[0].is_virtual);
  EXPECT_EQ(devices[1].path, "/dev/video2");
  EXPECT_FALSE(devices[1].is_virtual);
}

// --- the bridge -----------------------------------------------------------------------------

// The phone's camera socket: reads the 20-byte request, then sends the parameter sets and
// the picture every `interval` until `count` pictures went out (then it hangs up) or the
// test ends.
class CameraPhone {
public:
  // With the default count of -1 the loop in serve has no limit, because sent_ starts at 0 and
  // only grows.
  CameraPhone(Bytes access_unit, std::chrono::milliseconds interval, int count = -1)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), interval_(interval), count_(count) {
    auto [config, picture] = test_support::split_config(access_unit);
    config_ = std::move(config);
    picture_ = std::move(picture);
    // Started last, when the two parts of the access unit are in place, since serve reads them
    // without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~CameraPhone() {
    // stop_ is set before the extra connection is made. If serve still waits in accept, that
    // connection wakes it and it then sees the flag. If a client came earlier, the connection
    // stays unused and the sending loop stops at its next check.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket waker(io_);
    waker.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Empty until all 20 bytes have arrived. The lock is needed because the serving thread stores
  // the value while a test may be asking.
  std::optional<std::array<std::uint8_t, 20>> request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  int sent() const { return sent_; }
  bool done() const { return done_; }

private:
  // The same 12-byte header as the video stream: bit 63 marks the parameter sets, bit 62 a key
  // picture. Each picture here is a key picture, so the decoder can start at any of them.
  static Bytes framed(bool config, std::uint64_t pts, const Bytes& body) {
    const std::uint64_t word = pts | (config ? std::uint64_t{1} << 63 : std::uint64_t{1} << 62);
    Bytes out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    std::array<std::uint8_t, 20> request{};
    if (!ec && !stop_) asio::read(socket, asio::buffer(request), ec);
    // A request is kept only if it was read whole; a wake-up connection from the destructor leaves
    // it empty.
    if (!ec && !stop_) {
      std::lock_guard lock(mutex_);
      request_ = request;
    }
    // The time moves on by the same step whatever interval_ is, so a test can send faster than the
    // timestamps say.
    for (std::uint64_t pts = 0; !ec && !stop_ && sent_ != count_; pts += 33333) {
      // The parameter sets go out once, in the same write as the first picture, which cannot be
      // decoded without them.
      Bytes out = sent_ == 0 ? framed(true, 0, config_) : Bytes{};
      const Bytes pic = framed(false, pts, picture_);
      out.insert(out.end(), pic.begin(), pic.end());
      asio::write(socket, asio::buffer(out), ec);
      ++sent_;
      // With an interval of zero there is no pause, and only the socket's own back pressure slows
      // the sending.
      if (interval_.count() > 0) std::this_thread::sleep_for(interval_);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    // Set after the shutdown, so a test that sees done_ knows that no more pictures will follow.
    done_ = true;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::chrono::milliseconds interval_;
  int count_;
  Bytes config_, picture_;
  std::mutex mutex_;
  std::optional<std::array<std::uint8_t, 20>> request_;
  // Atomic because the serving thread and the test thread share them without the mutex. thread_
  // stays the last member, so the state it uses is constructed before it.
  std::atomic<int> sent_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Takes the place of the loopback sink. The name lets pull_frame find it, the format is the one
// Frame::at can decode, and sync=false hands frames over at once instead of waiting for the clock.
constexpr const char* kSeamSink = "appsink name=sink sync=false caps=video/x-raw,format=YUY2";

// By default up to 1000 tries 10 ms apart, ten seconds of sleep, with a last check after the final
// pause.
template <class F>
bool wait_until(F condition, int tries = 1000) {
  for (int i = 0; i < tries; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// A copy of one picture with its format. It owns its bytes and stays valid after the sample and
// the pipeline are gone.
struct Frame {
  int width = 0, height = 0, fps_n = 0, fps_d = 0;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  std::vector<std::uint8_t> yuy2;
  int stride = 0;

  Rgb at(int x, int y) const {
    // YUY2 packs two pixels into four bytes: Y0, U, Y1, V. For x = 5 the pair starts at byte 8 of
    // the row and the brightness is its third byte; U and V are shared with x = 4.
    const std::uint8_t* p = &yuy2[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x / 2) * 4];
    // Video-range conversion, where black is 16, white is 235 and neutral colour is 128. A white
    // pixel gives 1.164 * 219, about 254.9, which is cut to 254. Results outside 0 to 255 are
    // clamped, since U and V can push them past either end.
    const double Y = 1.164 * (p[(x % 2) * 2] - 16), U = p[1] - 128, V = p[3] - 128;
    auto clamp = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 255.0)); };
    return {clamp(Y + 1.596 * V), clamp(Y - 0.813 * V - 0.391 * U), clamp(Y + 2.018 * U)};
  }
  // Kept as a test artefact.
  void save(const std::string& name) const {
    const fs::path dir = fs::current_path() / "artefacts";
    fs::create_directories(dir);
    std::ofstream out(dir / (name + ".ppm"), std::ios::binary);
    // The header of a binary PPM: size, then the highest channel value. Three bytes a pixel follow
    // row by row, without the padding a YUY2 row may have.
    out << "P6\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Rgb c = at(x, y);
        out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
      }
  }
};

std::optional<Frame> pull_frame(GstElement* pipeline) {
  mirror::gst::Ptr<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
  // Waits up to 20 seconds. Null means that time ran out or the stream ended, and the caller gets
  // nullopt rather than a crash.
  mirror::gst::SamplePtr sample(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 20 * GST_SECOND));
  if (!sample) return std::nullopt;
  // The caps and the buffer belong to the sample, so they are used only while it is held here.
  const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample.get()), 0);
  Frame f;
  gst_structure_get_int(s, "width", &f.width);
  gst_structure_get_int(s, "height", &f.height);
  gst_structure_get_fraction(s, "framerate", &f.fps_n, &f.fps_d);
  GstBuffer* buffer = gst_sample_get_buffer(sample.get());
  f.pts = GST_BUFFER_PTS(buffer);
  // Rows of YUY2 are padded to a multiple of four bytes. A width of 1280 gives 2560, while 641
  // would give 1282 rounded up to 1284.
  f.stride = (f.width * 2 + 3) / 4 * 4;
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  // Copied before unmapping, because the mapped memory may not be used afterwards.
  f.yuy2.assign(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  return f;
}

class WebcamBridge : public testing::Test {
protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    // Encoded once and shared by the tests of the suite, which only read it. GStreamer is
    // initialised first, as its functions require.
    picture = new Bytes(test_support::encode_quadrants(640, 480));
  }
  static inline Bytes* picture = nullptr;

  // The device is only a label when seam replaces the sink, but it is still the key under which
  // the bridge is held, so two bridges in one test need different ones.
  webcam::WebcamOptions options(std::string device = "/dev/video-test") {
    webcam::WebcamOptions o = options_of(true, 0, false);
    o.device = std::move(device);
    o.owner = "Pixel 7";
    return o;
  }
  // Replaces just the sink; the other hooks keep their defaults, which the microphone test at the
  // end relies on.
  webcam::Hooks seam(std::string sink = kSeamSink) {
    webcam::Hooks h;
    h.sink = std::move(sink);
    return h;
  }

  base::Runtime runtime{2};
};

TEST_F(WebcamBridge, FramesShowSizeRateCropTurnAndMirror) {
  struct Case {
    const char* name;
    bool wide;
    std::uint32_t width, height, fps, rotation;
    bool mirror;
    // Colours at a quarter and three quarters of the picture's width and height.
    Rgb top_left, top_right, bottom_left, bottom_right;
  };
  using namespace test_support;
  // The mirror swaps left and right, and the half turn swaps opposite corners. The last case is
  // 4:3 like the encoded picture, so it covers the path where nothing is cut off.
  const Case cases[] = {
      {"webcam-plain", true, 1280, 720, 30, 0, false, kTopLeft, kTopRight, kBottomLeft, kBottomRight},
      {"webcam-mirror", true, 1280, 720, 30, 0, true, kTopRight, kTopLeft, kBottomRight, kBottomLeft},
      {"webcam-180", false, 640, 480, 15, 2, false, kBottomRight, kBottomLeft, kTopRight, kTopLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CameraPhone phone(*picture, std::chrono::milliseconds(33));
    auto o = options();
    o.wide = c.wide, o.width = c.width, o.height = c.height, o.fps = c.fps, o.rotation = c.rotation,
    o.mirror = c.mirror, o.front = false;
    o.request = {c.width, webcam::kBitRate, c.fps};
    auto cam = webcam::start(runtime.executor(), phone.port(), 0, o, seam());
    ASSERT_TRUE(cam) << cam.error().display();
    std::optional<Frame> previous, frame;
    // After four pulls frame is the fourth picture and previous the third, because exchange hands
    // back the old value. Their timestamps must be one frame apart, about 33333333 ns at 30 a
    // second, with 1 ns left for rounding.
    for (int i = 0; i < 4; ++i) previous = std::exchange(frame, pull_frame(cam->pipeline()));
    ASSERT_TRUE(frame && previous);
    // Saved before the checks, so a failing picture can be looked at.
    frame->save(c.name);
    EXPECT_EQ(frame->width, static_cast<int>(c.width));
    EXPECT_EQ(frame->height, static_cast<int>(c.height));
    EXPECT_EQ(frame->fps_n, static_cast<int>(c.fps));
    EXPECT_EQ(frame->fps_d, 1);
    // videorate spaces the frames evenly at the mode's rate, whatever the phone sends.
    EXPECT_NEAR(static_cast<double>(frame->pts - previous->pts), static_cast<double>(GST_SECOND) / c.fps, 1.0);
    // At 1280 x 720 the first point is (320, 180), the middle of the top left quadrant and far
    // from any edge. The tolerance of 60 leaves room for the losses of coding and colour
    // conversion.
    const int w = frame->width, h = frame->height;
    EXPECT_TRUE(near(frame->at(w / 4, h / 4), c.top_left, 60));
    EXPECT_TRUE(near(frame->at(3 * w / 4, h / 4), c.top_right, 60));
    EXPECT_TRUE(near(frame->at(w / 4, 3 * h / 4), c.bottom_left, 60));
    EXPECT_TRUE(near(frame->at(3 * w / 4, 3 * h / 4), c.bottom_right, 60));
    // Checked after frames have arrived, when the request must have been read. The size and rate
    // asked of the phone follow the case, not the fixture's defaults.
    EXPECT_EQ(phone.request(), (webcam::CameraRequest{false, o.request, c.wide}.encode()));
  }
}

TEST_F(WebcamBridge, QuarterTurnKeepsThePictureWholeBetweenBorders) {
  // 640 x 480 cropped to 16:9 is 640 x 360; turned clockwise it is 360 x 640, scaled into
  // 1280 x 720 with black borders: 405 pixels wide in the middle.
  CameraPhone phone(*picture, std::chrono::milliseconds(33));
  auto o = options();
  o.rotation = 1;
  auto cam = webcam::start(runtime.executor(), phone.port(), 0, o, seam());
  ASSERT_TRUE(cam) << cam.error().display();
  std::optional<Frame> frame;
  // The loop leaves the third picture in frame; if a pull fails at the end, frame is empty and the
  // assertion stops the test.
  for (int i = 0; i < 3; ++i) frame = pull_frame(cam->pipeline());
  ASSERT_TRUE(frame);
  frame->save("webcam-clockwise");
  using namespace test_support;
  // The picture covers about x = 438 to 842, so 100 and 1180 lie in the borders while 540 and 740
  // lie inside, left and right of the middle.
  EXPECT_TRUE(near(frame->at(100, 360), {0, 0, 0}, 30));
  EXPECT_TRUE(near(frame->at(1180, 360), {0, 0, 0}, 30));
  // A clockwise turn moves the bottom left corner to the top left, and the others follow round in
  // the same direction.
  EXPECT_TRUE(near(frame->at(640 - 100, 180), kBottomLeft, 60));
  EXPECT_TRUE(near(frame->at(640 + 100, 180), kTopLeft, 60));
  EXPECT_TRUE(near(frame->at(640 + 100, 540), kTopRight, 60));
  EXPECT_TRUE(near(frame->at(640 - 100, 540), kBottomRight, 60));
}

TEST_F(WebcamBridge, MissingDeviceNodeFailsTheRealLoopbackSink) {
  // No hooks are passed, so the real v4l2sink is used and has to open the node. The failure comes
  // from the sink and not from the phone's port.
  auto cam = webcam::start(runtime.executor(), 1, 0, options("/nonexistent/video99"));
  ASSERT_FALSE(cam);
  EXPECT_EQ(cam.error().display(), "video pipeline: v4l2sink /nonexistent/video99: Element failed to change its state");
  // A failed start holds nothing.
  EXPECT_EQ(webcam::holder_of("/nonexistent/video99"), std::nullopt);
}

TEST_F(WebcamBridge, PhoneEndingTheStreamEndsTheTaskAndTheMicrophoneTask) {
  test_support::LogCapture logs("mirror::webcam=info");
  // Hangs up after 20 pictures, which is the event the rest of the test follows.
  CameraPhone phone(*picture, std::chrono::milliseconds(10), 20);
  // Shared ownership lets the flag outlive whichever ends last, the test body or the microphone
  // coroutine.
  auto mic_ended = std::make_shared<std::atomic<bool>>(false);
  struct Mic : webcam::MicBridge {
    // A new element has a floating reference. Sinking it gives Ptr a real one to release.
    mirror::gst::Ptr<GstElement> src{GST_ELEMENT(gst_object_ref_sink(gst_element_factory_make("appsrc", nullptr)))};
    GstElement* source() const override { return src.get(); }
  };
  auto hooks = seam("fakesink name=sink sync=false");
  hooks.mic_setup = [] { return std::make_unique<Mic>(); };
  hooks.mic_task = [mic_ended](mirror::gst::Ptr<GstElement>, std::uint16_t) -> asio::awaitable<void> {
    // The flag is set by a destructor, so it turns true when the coroutine is cancelled and its
    // frame destroyed. The timer lasts an hour, so within the test it cannot end in any other way.
    struct Flag {
      std::shared_ptr<std::atomic<bool>> ended;
      ~Flag() { *ended = true; }
    } flag{mic_ended};
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  };
  auto o = options();
  o.front = false;
  o.mic = true;
  auto cam = webcam::start(runtime.executor(), phone.port(), 0, o, hooks);
  ASSERT_TRUE(cam) << cam.error().display();
  EXPECT_TRUE(wait_until([&] { return cam->is_finished(); }));
  // Waited for separately, because the microphone task may end a little later than the video task.
  EXPECT_TRUE(wait_until([&] { return mic_ended->load(); }));
  EXPECT_EQ(logs.matching("webcam: video stream closed by the phone").size(), 1u);
  EXPECT_EQ(logs.matching("webcam: first camera frame").size(), 1u);
  EXPECT_EQ(logs.matching("facing=Back").size(), 1u);
}

TEST_F(WebcamBridge, PipelineErrorEndsTheBridgeOnce) {
  test_support::LogCapture logs("mirror::webcam=info");
  CameraPhone phone(*picture, std::chrono::milliseconds(10));
  // The identity element passes a few buffers and then raises an error on purpose, while the phone
  // goes on sending.
  auto cam = webcam::start(runtime.executor(), phone.port(), 0, options(),
                           seam("identity error-after=3 ! fakesink name=sink sync=false"));
  ASSERT_TRUE(cam) << cam.error().display();
  EXPECT_TRUE(wait_until([&] { return cam->is_finished(); }));
  // One failure can be noticed in more than one place, and the log must still hold a single line
  // about it.
  const auto warned = logs.matching("webcam: video pipeline: ");
  ASSERT_EQ(warned.size(), 1u);
  // The element's own error, or the one its upstream posts on the refused push, whichever
  // streaming thread gets there first.
  EXPECT_TRUE(warned[0].find("Failed after iterations as requested.") != std::string::npos ||
              warned[0].find("Internal data stream error.") != std::string::npos)
      << warned[0];
}

TEST_F(WebcamBridge, StalledSinkKeepsTheQueueBounded) {
  // Nobody pulls this sink: after one frame the streaming thread stalls and everything behind
  // it backs up into the source.
  CameraPhone phone(*picture, std::chrono::milliseconds(0), 400);
  // drop=false makes the full sink block instead of throwing old frames away, which is what causes
  // the stall.
  auto hooks = seam("appsink name=sink sync=false max-buffers=1 drop=false caps=video/x-raw,format=YUY2");
  hooks.max_queued_bytes = 64 * 1024;
  auto cam = webcam::start(runtime.executor(), phone.port(), 0, options(), hooks);
  ASSERT_TRUE(cam) << cam.error().display();
  std::uint64_t most = 0;
  wait_until([&] {
    // The level is sampled on each poll and the highest kept, since the queue may have drained by
    // the time the stream ends.
    most = std::max(most, gst_app_src_get_current_level_bytes(GST_APP_SRC(cam->source())));
    return phone.done() && cam->is_finished();
  });
  most = std::max(most, gst_app_src_get_current_level_bytes(GST_APP_SRC(cam->source())));
  // The phone got all its pictures out, so the bridge kept reading from the socket although the
  // sink stood still.
  EXPECT_EQ(phone.sent(), 400);
  // 400 pictures would be several megabytes; the queue stays within its bound plus one picture.
  EXPECT_LE(most, 64 * 1024 + picture->size());
  // Checks the test itself: the data sent must be over four times the allowed queue, or staying
  // within the bound would prove nothing.
  EXPECT_GT(400 * picture->size(), 4 * (64 * 1024 + picture->size()));
}

TEST_F(WebcamBridge, EachBridgeHoldsItsOwnDevice) {
  FakeSysfs sysfs;
  sysfs.add("video10", true, "Dummy");
  sysfs.add("video11", true, "TarnQuill Camera");
  CameraPhone phone_a(*picture, std::chrono::milliseconds(50));
  CameraPhone phone_b(*picture, std::chrono::milliseconds(50));

  auto first = webcam::find_loopback_device(sysfs.class_dir());
  // video11 sorts after video10 but carries our name, so it is offered first.
  ASSERT_EQ(first, "/dev/video11");
  auto a = webcam::start(runtime.executor(), phone_a.port(), 0, options(*first), seam());
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(webcam::holder_of("/dev/video11"), "Pixel 7");

  // The second phone gets the device nobody holds.
  EXPECT_EQ(webcam::find_loopback_device(sysfs.class_dir()), "/dev/video10");
  auto o = options("/dev/video10");
  o.owner = "Galaxy";
  auto b = webcam::start(runtime.executor(), phone_b.port(), 0, o, seam());
  ASSERT_TRUE(b) << b.error().display();

  // With both held, the first candidate is offered and refused with its holder's name.
  ASSERT_EQ(webcam::find_loopback_device(sysfs.class_dir()), "/dev/video11");
  // The start below must fail on the device alone, as the holder's name in the error shows. Owner
  // "Third" must not replace "Pixel 7".
  o.device = "/dev/video11";
  o.owner = "Third";
  auto c = webcam::start(runtime.executor(), phone_b.port(), 0, o, seam());
  ASSERT_FALSE(c);
  const auto* busy = c.error().get<mirror::Error::DeviceBusy>();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->owner, "Pixel 7");
  EXPECT_EQ(c.error().display(), "v4l2sink /dev/video11: in use by «Pixel 7»");
  // The message for the user follows the language, while the error's own text above does not
  // depend on it. Russian is set last, the language the microphone tests also return to.
  config::i18n::set_language("en", std::nullopt);
  EXPECT_EQ(webcam::busy_text(busy->owner), "The virtual camera is in use by «Pixel 7»");
  config::i18n::set_language("ru", std::nullopt);
  EXPECT_EQ(webcam::busy_text(busy->owner), "Виртуальная камера занята телефоном «Pixel 7»");
  // The refused start must leave the running bridge on the same device untouched.
  EXPECT_FALSE(a->is_finished());

  a->stop();
  // Both ways of ending release the device: an explicit stop here, and below the destruction of a
  // bridge that was moved into a scope of its own.
  EXPECT_EQ(webcam::holder_of("/dev/video11"), std::nullopt);
  { webcam::Webcam gone = std::move(*b); }
  EXPECT_EQ(webcam::holder_of("/dev/video10"), std::nullopt);
}

}  // namespace

namespace {

// Without hooks the webcam brings the phone's microphone up as "tarnquill_mic" and takes it
// down with itself.
TEST_F(WebcamBridge, RunsThePhonesMicrophoneAsASourceWhileItRuns) {
  // Must come before the bridge is started, because it sets PULSE_SERVER, and declared first it
  // also outlives the bridge.
  mirror_test::PulseServer pulse;
  CameraPhone phone(*picture, std::chrono::milliseconds(10));
  auto o = options();
  o.mic = true;
  // No one listens on the microphone port. The source must appear all the same, since its modules
  // are loaded while the bridge starts and not when sound arrives.
  auto cam = webcam::start(runtime.executor(), phone.port(), test_support::free_port(), o,
                           seam("fakesink name=sink sync=false"));
  ASSERT_TRUE(cam) << cam.error().display();
  EXPECT_NE(mirror_test::pactl({"list", "short", "sources"}).out.find("tarnquill_mic"), std::string::npos);
  // The modules are listed right after this call without waiting, so stop has to unload them
  // before it returns.
  cam->stop();
  const auto modules = mirror_test::pactl({"list", "short", "modules"}).out;
  EXPECT_EQ(modules.find("tarnquill_mic"), std::string::npos) << modules;
}

}  // namespace
