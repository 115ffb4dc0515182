#pragma once
// The computer's side of the video and camera sockets: the request written after connecting
// and the framed packets that follow. Codec configuration is held back and put in front of
// the next picture packet, so every packet handed on is decodable by itself.
#include "base/module_error.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace streams::video {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr std::uint32_t kMaxPacketSize = 16 * 1024 * 1024;

struct VideoRequest {
  std::uint32_t max_size = 0;
  std::uint32_t bit_rate = 0;
  std::uint32_t max_fps = 0;

  std::array<std::uint8_t, 12> encode() const;
};

struct FrameHeader {
  bool config = false;
  bool key_frame = false;
  std::uint64_t pts = 0;
  std::uint32_t size = 0;

  static FrameHeader decode(const std::array<std::uint8_t, 12>& bytes);
};

struct VideoPacket {
  std::vector<std::uint8_t> data;
  std::uint64_t pts = 0;
  bool key_frame = false;
  bool with_config = false;
};

struct ErrorKinds {
  struct Io {
    boost::system::error_code error;
  };
  struct Protocol {
    std::string message;
  };
  struct Closed {};
  using Variant = std::variant<Io, Protocol, Closed>;
};

class Error : public base::ModuleErrorBase<ErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;

  std::string display() const;
  std::vector<std::string> causes() const;
};

template <class T>
using Result = base::Result<T, Error>;

struct VideoStream {
  tcp::socket socket;
  std::optional<std::vector<std::uint8_t>> held_config;
};

// Connects to 127.0.0.1:port and writes the request in full.
asio::awaitable<Result<VideoStream>> connect(std::uint16_t port, VideoRequest request);

// The next picture packet; configuration packets are never returned on their own.
asio::awaitable<Result<VideoPacket>> read_packet(VideoStream& stream);

}  // namespace streams::video
