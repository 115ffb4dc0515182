/*
 * Opens a loopback TCP connection, sends a twelve-byte request and reads back video packets. Each
 * packet starts with a twelve-byte header: a big-endian 64-bit word holding two flags and the
 * timestamp, then a 32-bit body size. Config packets are not returned on their own: read_packet
 * keeps the last one in VideoStream::held_config and puts it in front of the next ordinary packet.
 * A read must start at a header, so the place in the stream is lost once a read has failed.
 */
#include "streams/video.hpp"

#include "base/log.hpp"
#include "base/overload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

namespace streams::video {

namespace {

auto& log = base::log::target("tarnquill_core::video");

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Most significant byte first: the shifts run 24, 16, 8, 0, so 1080 (0x438) becomes 00 00 04 38.
void put_be32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

std::array<std::uint8_t, 12> VideoRequest::encode() const {
  std::array<std::uint8_t, 12> out{};
  put_be32(out.data(), max_size);
  put_be32(out.data() + 4, bit_rate);
  put_be32(out.data() + 8, max_fps);
  return out;
}

FrameHeader FrameHeader::decode(const std::array<std::uint8_t, 12>& b) {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = (word << 8) | b[i];
  std::uint32_t size = 0;
  for (int i = 8; i < 12; ++i) size = (size << 8) | b[i];
  // Bit 63 marks a config packet, bit 62 a key frame, and the low 62 bits are the timestamp:
  // 0x4000000000000021 is a key frame with pts 33.
  return FrameHeader{
      .config = (word >> 63) != 0,
      .key_frame = ((word >> 62) & 1) != 0,
      .pts = word & ((std::uint64_t{1} << 62) - 1),
      .size = size,
  };
}

std::string Error::display() const {
  return std::visit(base::Overload{
                        [](const Io& e) { return "video: " + e.error.message(); },
                        [](const Protocol& e) { return "video protocol: " + e.message; },
                        [](const Closed&) -> std::string { return "video stream closed by the phone"; },
                    },
                    variant());
}

std::vector<std::string> Error::causes() const {
  return std::visit(base::Overload{
                        [](const Io& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const auto&) { return std::vector<std::string>{}; },
                    },
                    variant());
}

asio::awaitable<Result<VideoStream>> connect(std::uint16_t port, VideoRequest request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (ec) co_return base::unexpected(Error(Error::Io{ec}));
  const auto bytes = request.encode();
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  (void)n;
  if (wec) co_return base::unexpected(Error(Error::Io{wec}));
  co_return VideoStream{std::move(socket), std::nullopt};
}

asio::awaitable<Result<VideoPacket>> read_packet(VideoStream& stream) {
  while (true) {
    std::array<std::uint8_t, 12> head{};
    auto [hec, hn] = co_await asio::async_read(stream.socket, asio::buffer(head), use_tuple);
    (void)hn;
    // async_read reports eof also when the stream ends part-way through the header, so five bytes
    // and then the end count as Closed. An end inside the body is an Io error below.
    if (hec == asio::error::eof) co_return base::unexpected(Error(Error::Closed{}));
    if (hec) co_return base::unexpected(Error(Error::Io{hec}));
    const FrameHeader header = FrameHeader::decode(head);
    // Checked before the allocation, since the size field could ask for almost 4 GiB. A size equal
    // to the limit passes.
    if (header.size > kMaxPacketSize) {
      co_return base::unexpected(Error(Error::Protocol{fmt::format("video packet of {} bytes", header.size)}));
    }
    std::vector<std::uint8_t> body(header.size);
    auto [bec, bn] = co_await asio::async_read(stream.socket, asio::buffer(body), use_tuple);
    (void)bn;
    if (bec) co_return base::unexpected(Error(Error::Io{bec}));
    if (header.config) {
      TQ_DEBUG(log, "video config", base::log::kv("len", header.size));
      // A second config before an ordinary packet replaces the first.
      stream.held_config = std::move(body);
      continue;
    }
    VideoPacket packet{.data = {}, .pts = header.pts, .key_frame = header.key_frame, .with_config = false};
    if (stream.held_config) {
      // The config is used up here, so the packet after this one has with_config false unless a
      // new config comes in between.
      packet.data = std::move(*stream.held_config);
      stream.held_config.reset();
      packet.data.insert(packet.data.end(), body.begin(), body.end());
      packet.with_config = true;
    } else {
      packet.data = std::move(body);
    }
    co_return packet;
  }
}

}  // namespace streams::video
