/*
 * Makes H.264 test material with GStreamer and plays the phone's side of the video connection over
 * a loopback socket. The encoders return byte-stream access units, and VideoPhone splits its
 * picture into configuration and slice data, frames both with a 12-byte header and sends them from
 * its own thread. The test thread steers that thread through the picture and two flags, all
 * guarded by one mutex and announced on one condition variable. The phone serves a single client:
 * it reads a 12-byte request first, then repeats the current picture until it is told to hang up
 * or a write fails.
 */
#include "h264_phone.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Compares channel by channel, with the tolerance itself still accepted, because colour conversion
// and lossy encoding shift the values a little.
bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Encodes one frame of four flat colours and returns it as a single key-frame access unit. Throws
// if the pipeline can't be built or yields no data.
Bytes encode_quadrants(int width, int height) {
  gst_init(nullptr, nullptr);
  // With key-int-max=1 the frame is a key frame that decodes on its own, and alignment=au makes
  // one sample one whole access unit. The byte-stream format supplies the start codes split_config
  // searches for; sync=false hands samples over without waiting for the clock.
  const std::string launch =
      "appsrc name=src format=time caps=video/x-raw,format=RGB,width=" + std::to_string(width) +
      ",height=" + std::to_string(height) +
      ",framerate=30/1 ! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=1 ! "
      "h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (!pipeline) throw std::runtime_error(error->message);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  // GStreamer's default layout for RGB pads each row to a multiple of 4 bytes: a width of 5 needs
  // 15 bytes and takes 16, while 480 needs 1440 and gets no padding.
  const gsize stride = static_cast<gsize>((width * 3 + 3) / 4 * 4);
  GstBuffer* frame = gst_buffer_new_allocate(nullptr, stride * static_cast<gsize>(height), nullptr);
  GstMapInfo map;
  gst_buffer_map(frame, &map, GST_MAP_WRITE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = y < height / 2 ? (x < width / 2 ? kTopLeft : kTopRight) : (x < width / 2 ? kBottomLeft : kBottomRight);
      std::uint8_t* p = map.data + static_cast<gsize>(y) * stride + static_cast<gsize>(x) * 3;
      p[0] = static_cast<std::uint8_t>(c.r);
      p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.b);
    }
  }
  gst_buffer_unmap(frame, &map);
  GST_BUFFER_PTS(frame) = 0;
  GST_BUFFER_DURATION(frame) = GST_SECOND / 30;
  // The push takes ownership of the frame, so it is not unreferenced here. The end of stream that
  // follows makes the encoder and parser release what they hold, and lets the pull below return
  // null instead of blocking if nothing was produced.
  gst_app_src_push_buffer(GST_APP_SRC(src), frame);
  gst_app_src_end_of_stream(GST_APP_SRC(src));

  Bytes out;
  if (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    // Copied out while the buffer is mapped, since the memory goes away with the sample.
    out.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  if (out.empty()) throw std::runtime_error("the encoder gave no access unit");
  return out;
}

// Encodes a moving ball at a nominal 60 frames a second and returns the access units in stream
// order, each marked as key frame or not. The key interval is an upper limit: 240 frames at 60
// give a key frame at least every 60 units.
std::vector<AccessUnit> encode_moving(int width, int height, int frames, int key_interval) {
  gst_init(nullptr, nullptr);
  const std::string launch =
      "videotestsrc pattern=ball num-buffers=" + std::to_string(frames) +
      " ! video/x-raw,format=I420,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
      ",framerate=60/1 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=" + std::to_string(key_interval) +
      " ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (!pipeline) throw std::runtime_error(error->message);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<AccessUnit> out;
  // The pull blocks for the next sample and returns null at the end of the stream, which
  // videotestsrc sends after num-buffers frames.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    // A buffer without the DELTA_UNIT flag can be decoded without earlier ones, which is what
    // marks a key frame.
    out.push_back({Bytes(map.data, map.data + map.size), !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  // Callers index the units by frame, so a differing count is an error; the check comes after the
  // pipeline has been released.
  if (out.size() != static_cast<std::size_t>(frames)) throw std::runtime_error("the encoder gave too few access units");
  return out;
}

// Cuts an access unit in front of its first slice, so parameter sets and whatever else precedes
// the slice go into the first part. Without a slice the first part is empty and the second is the
// whole input.
std::pair<Bytes, Bytes> split_config(const Bytes& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    // The low five bits hold the NAL unit type: 0x67 gives 7, a parameter set, and the scan goes
    // on; 0x65 gives 5, an IDR slice, and the cut is made. Type 1 is a non-IDR slice.
    const int type = au[i + 3] & 0x1f;
    if (type == 1 || type == 5) {
      // A start code may have three or four bytes; a zero just before the match belongs to it and
      // must move with the slice.
      const std::size_t start = (i > 0 && au[i - 1] == 0) ? i - 1 : i;
      return {Bytes(au.begin(), au.begin() + static_cast<std::ptrdiff_t>(start)),
              Bytes(au.begin() + static_cast<std::ptrdiff_t>(start), au.end())};
    }
  }
  return {{}, au};
}

namespace {

// Puts a big-endian header before the body: 8 bytes of time stamp with flags, then 4 bytes of body
// size. Bit 63 marks configuration and bit 62 a key frame, so pts must stay below bit 62. A key
// frame at 40000 starts 40 00 00 00 00 00 9c 40 in hex.
Bytes framed(bool config, bool key, std::uint64_t pts, const Bytes& body) {
  const std::uint64_t word = pts | (config ? std::uint64_t{1} << 63 : 0) | (key ? std::uint64_t{1} << 62 : 0);
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// Port 0 lets the system choose a free port, which is then read back from the bound acceptor. The
// acceptor already listens here, so a client may connect before the thread reaches accept.
VideoPhone::VideoPhone(Bytes access_unit)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      port_(acceptor_.local_endpoint().port()),
      picture_(std::move(access_unit)) {
  thread_ = std::thread([this] { serve(); });
}

VideoPhone::~VideoPhone() {
  hang_up();
  // Wakes an accept still waiting for a client.
  boost::system::error_code ec;
  tcp::socket waker(io_);
  // If accept takes this connection, closing it makes the read of the request fail and serve
  // returns. If a client was accepted earlier, the connection just stays in the backlog. Errors
  // land in ec and don't matter.
  waker.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
  waker.close(ec);
  thread_.join();
}

// Blocks until the client's request has arrived; after a hang-up without one it returns twelve
// zero bytes.
std::array<std::uint8_t, 12> VideoPhone::wait_request() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return request_.has_value() || hang_up_; });
  return request_.value_or(std::array<std::uint8_t, 12>{});
}

// Replaces the picture and wakes the sender early. Two calls in quick succession may send only the
// second picture.
void VideoPhone::show(Bytes access_unit) {
  std::lock_guard lock(mutex_);
  picture_ = std::move(access_unit);
  new_picture_ = true;
  changed_.notify_all();
}

void VideoPhone::hang_up() {
  std::lock_guard lock(mutex_);
  hang_up_ = true;
  changed_.notify_all();
}

void VideoPhone::serve() {
  boost::system::error_code ec;
  tcp::socket socket(io_);
  acceptor_.accept(socket, ec);
  if (ec) return;
  std::array<std::uint8_t, 12> request{};
  asio::read(socket, asio::buffer(request), ec);
  if (ec) return;
  {
    std::lock_guard lock(mutex_);
    request_ = request;
    changed_.notify_all();
  }
  std::uint64_t pts = 0;
  for (;;) {
    Bytes out;
    {
      std::unique_lock lock(mutex_);
      if (hang_up_) break;
      auto [config, picture] = split_config(picture_);
      // Configuration goes out only with a new picture, ahead of its first frame; repeats carry
      // the slice data alone.
      if (new_picture_) out = framed(true, false, 0, config);
      new_picture_ = false;
      // The time stamp grows by 40000 with each send, repeats included, so it keeps rising across
      // a change of picture.
      const Bytes pic = framed(false, true, pts += 40000, picture);
      out.insert(out.end(), pic.begin(), pic.end());
    }
    // Written without the lock, so show and hang_up don't wait for the network.
    asio::write(socket, asio::buffer(out), ec);
    if (ec) return;
    std::unique_lock lock(mutex_);
    // Repeats the picture after 200 ms unless something changes first. The predicate is checked
    // before waiting, so a change made during the write is not missed.
    changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return hang_up_ || new_picture_; });
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace test_support
