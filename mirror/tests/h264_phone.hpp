#pragma once
// Test tooling: real H.264 of a known picture, and a phone's video socket that streams it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
  int r, g, b;
};

// The four quadrants of every test picture.
inline constexpr Rgb kTopLeft{255, 0, 0};
inline constexpr Rgb kTopRight{0, 255, 0};
inline constexpr Rgb kBottomLeft{0, 0, 255};
inline constexpr Rgb kBottomRight{255, 255, 255};

bool near(Rgb a, Rgb b, int tolerance = 40);

// One access unit of an all-intra H.264 byte stream of the four-quadrant picture.
Bytes encode_quadrants(int width, int height);

struct AccessUnit {
  Bytes data;
  bool key_frame = false;
};

// `frames` access units of a moving H.264 picture with a key frame every `key_interval`.
std::vector<AccessUnit> encode_moving(int width, int height, int frames, int key_interval);

// The NAL units in front of the first slice (parameter sets) and the rest.
std::pair<Bytes, Bytes> split_config(const Bytes& access_unit);

// The phone's side of the video socket on 127.0.0.1: reads the 12-byte request, then sends
// the parameter sets as a configuration packet and the picture every 200 ms (a still screen),
// again after each change of picture, until it hangs up.
class VideoPhone {
public:
  explicit VideoPhone(Bytes access_unit);
  ~VideoPhone();

  std::uint16_t port() const { return port_; }
  // The request once a client has sent it.
  std::array<std::uint8_t, 12> wait_request();
  void show(Bytes access_unit);
  // Ends the stream at a packet boundary.
  void hang_up();

private:
  void serve();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Bytes picture_;
  bool new_picture_ = true;
  bool hang_up_ = false;
  std::optional<std::array<std::uint8_t, 12>> request_;
  std::thread thread_;
};

}  // namespace test_support
