/*
 * Checks the audio and video readers against a peer on a local socket that plays the phone's part.
 * The video table sends raw bytes, compares the packets read from them and then the text of the
 * error that ends the stream. The audio tests follow the odd byte from one read to the next and
 * check the size limit of a chunk. In the socket tests the peer reads the client's request before
 * it sends or closes, because the client writes that request as part of connect.
 */
#include "streams/audio.hpp"
#include "streams/video.hpp"
#include "test_support/phone_peer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace {

using namespace test_support;
using namespace boost::asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// The test's own encoder for the header that FrameHeader::decode takes apart. pts has to stay
// below 2^62, or it would spill into the two flag bits.
Bytes header(bool config, bool key, std::uint64_t pts, std::uint32_t size) {
  std::uint64_t word = pts | (config ? 1ULL << 63 : 0) | (key ? 1ULL << 62 : 0);
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  auto s = be32(size);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes packet(bool config, bool key, std::uint64_t pts, Bytes body) {
  auto out = header(config, key, pts, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The whole of stream is sent and the connection then closed. packets are expected in order, and
// end is the display text of the error that follows the last one.
struct VideoCase {
  std::string name;
  Bytes stream;
  std::vector<streams::video::VideoPacket> packets;
  std::string end;
};

// GoogleTest finds this overload and prints a failing case by its name instead of dumping its
// bytes.
void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class VideoRead : public testing::TestWithParam<VideoCase> {};

TEST_P(VideoRead, Packets) {
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto stream = co_await streams::video::connect(peer.port(), {1080, 8'000'000, 60});
    EXPECT_TRUE(stream.has_value());
    // The client's connection and request are already waiting by now, as a listening socket takes
    // them in before accept is called.
    auto server = co_await peer.accept();
    std::array<std::uint8_t, 12> request{};
    co_await asio::async_read(server, asio::buffer(request), asio::use_awaitable);
    EXPECT_EQ(Bytes(request.begin(), request.end()),
              cat({be32(1080), be32(8'000'000), be32(60)}));
    co_await send_bytes(server, GetParam().stream);
    // The request has been read in full, which matters here: closing a TCP socket with unread
    // input can send a reset, and the client might then lose data instead of seeing the end of the
    // stream.
    server.close();
    for (const auto& want : GetParam().packets) {
      auto got = co_await streams::video::read_packet(*stream);
      EXPECT_TRUE(got.has_value());
      // ASSERT_TRUE would expand to a plain return, which a coroutine does not allow, so a failed
      // check leaves through co_return.
      if (!got) co_return;
      EXPECT_EQ(got->data, want.data);
      EXPECT_EQ(got->pts, want.pts);
      EXPECT_EQ(got->key_frame, want.key_frame);
      EXPECT_EQ(got->with_config, want.with_config);
    }
    auto end = co_await streams::video::read_packet(*stream);
    EXPECT_EQ(end ? "packet" : end.error().display(), GetParam().end);
  }());
}

const std::string kClosed = "video stream closed by the phone";

// The last four cases probe the edges: the largest 62-bit pts with an empty body, an end after
// five header bytes, an end after one of four body bytes, and a size one above the limit of
// 16777216. The last of them sends no body, since the size alone must fail the read.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoRead,
    testing::Values(
        VideoCase{"ConfigInFront",
                  cat({packet(true, false, 0, {1, 2}), packet(false, true, 33, {3})}),
                  {{{1, 2, 3}, 33, true, true}},
                  kClosed},
        VideoCase{"OnlyLastConfigKept",
                  cat({packet(true, false, 0, {1}), packet(true, false, 0, {2}), packet(false, false, 5, {9}),
                       packet(false, false, 6, {8})}),
                  {{{2, 9}, 5, false, true}, {{8}, 6, false, false}},
                  kClosed},
        VideoCase{"EmptyPacket", packet(false, false, (1ULL << 62) - 1, {}), {{{}, (1ULL << 62) - 1, false, false}},
                  kClosed},
        VideoCase{"EndInsideHeader", Bytes{0, 0, 0, 0, 0}, {}, kClosed},
        VideoCase{"EndInsidePacket", cat({header(false, false, 1, 4), Bytes{1}}), {}, "video: End of file"},
        VideoCase{"OverLimit", header(false, false, 0, 16'777'217), {},
                  "video protocol: video packet of 16777217 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(VideoRead, PacketOfExactlyTheLimitIsRead) {
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto stream = co_await streams::video::connect(peer.port(), {});
    auto server = co_await peer.accept();
    std::array<std::uint8_t, 12> request{};
    co_await asio::async_read(server, asio::buffer(request), asio::use_awaitable);
    auto big = packet(false, true, 1, Bytes(16'777'216, 7));
    // Sending and reading run side by side: a packet of 16 MiB can be more than the socket buffers
    // hold, so a send awaited first could wait for a reader that never starts.
    auto both = co_await (send_bytes(server, std::move(big)) && streams::video::read_packet(*stream));
    EXPECT_TRUE(both.has_value() && both.value().data.size() == 16'777'216u);
  }());
}

TEST(AudioSplit, CarriesTheOddByte) {
  std::optional<std::uint8_t> carry;
  // The low byte comes first: 01 80 is 0x8001, which is -32767 as a signed value, and 7f is left
  // over.
  EXPECT_EQ(streams::audio::split_samples(Bytes{0x01, 0x80, 0x7f}, carry), (std::vector<std::int16_t>{-32767}));
  EXPECT_EQ(carry, 0x7f);
  // The caller's part of the contract: the carried byte goes first, so 7f 00 gives 0x007f. It is
  // copied into next because the call below overwrites carry.
  const Bytes next{*carry, 0x00, 0xff, 0xff};
  EXPECT_EQ(streams::audio::split_samples(next, carry), (std::vector<std::int16_t>{0x007f, -1}));
  EXPECT_EQ(carry, std::nullopt);
  EXPECT_TRUE(streams::audio::split_samples(Bytes{5}, carry).empty());
  EXPECT_EQ(carry, 5);
}

TEST(AudioRead, RequestSamplesAndEnd) {
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto stream = co_await streams::audio::connect(peer.port());
    EXPECT_TRUE(stream.has_value());
    auto server = co_await peer.accept();
    // Filled with ones, so the zeros compared below must have come from the socket.
    std::array<std::uint8_t, 4> request{1, 1, 1, 1};
    co_await asio::async_read(server, asio::buffer(request), asio::use_awaitable);
    const Bytes zeros(4, 0);
    EXPECT_EQ(Bytes(request.begin(), request.end()), zeros);
    EXPECT_TRUE(stream->socket.is_open());
    tcp::no_delay nodelay;
    stream->socket.get_option(nodelay);
    EXPECT_TRUE(nodelay.value());

    const Bytes one_and_a_half{0x34, 0x12, 0x78};
    co_await send_bytes(server, one_and_a_half);
    // read_chunk returns whatever has arrived, so the pause gives the three bytes time to come in
    // together. A shorter first read would split the samples differently.
    co_await sleep_ms(50);
    auto first = co_await streams::audio::read_chunk(*stream);
    EXPECT_EQ(*first, (std::vector<std::int16_t>{0x1234}));
    // The 78 left over from the first read joins 56 to make 0x5678, and 00 01 makes 0x0100, so no
    // byte remains.
    const Bytes rest{0x56, 0x00, 0x01};
    co_await send_bytes(server, rest);
    co_await sleep_ms(50);
    auto second = co_await streams::audio::read_chunk(*stream);
    EXPECT_EQ(*second, (std::vector<std::int16_t>{0x5678, 0x0100}));
    // A lone byte gives an empty chunk, not an error. The next read meets the end of the stream,
    // and the half sample is dropped.
    const Bytes odd(1, 0x09);
    co_await send_bytes(server, odd);
    server.close();
    co_await sleep_ms(50);
    auto carried = co_await streams::audio::read_chunk(*stream);
    EXPECT_TRUE(carried && carried->empty());
    auto end = co_await streams::audio::read_chunk(*stream);
    EXPECT_EQ(end ? "samples" : end.error().display(), "audio stream closed by the phone");
  }());
}

TEST(AudioRead, ChunkHoldsAtMost1920Samples) {
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto stream = co_await streams::audio::connect(peer.port());
    auto server = co_await peer.accept();
    std::array<std::uint8_t, 4> request{};
    co_await asio::async_read(server, asio::buffer(request), asio::use_awaitable);
    // More than one read can take: the chunk ends after 3841 bytes, which are 1920 samples and one
    // carried byte.
    co_await send_bytes(server, Bytes(10'000, 0));
    co_await sleep_ms(50);
    auto chunk = co_await streams::audio::read_chunk(*stream);
    EXPECT_EQ(chunk->size(), 1920u);
    EXPECT_TRUE(stream->carry.has_value());
  }());
}

TEST(StreamErrors, Texts) {
  EXPECT_EQ(streams::video::Error(streams::video::Error::Closed{}).debug(), "Closed");
  EXPECT_EQ(streams::video::Error(streams::video::Error::Protocol{"x"}).debug(), "Protocol(x)");
  EXPECT_EQ(streams::audio::Error(streams::audio::Error::Closed{}).display(), "audio stream closed by the phone");
}

}  // namespace
