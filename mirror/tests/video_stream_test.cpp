/*
 * Checks the video stream client against a scripted phone on a loopback socket. The builders
 * header, packet and concat make the byte stream by hand, independently of the decoder under test.
 * ScriptedPhone serves those bytes to one client from its own thread, while read_all connects and
 * collects packets until the first error. Since every stream here ends, each outcome carries an
 * error, and the tests compare both the packets and the text of that error.
 */
#include "streams/video.hpp"

#include "base/runtime.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Builds 12 bytes: a 64-bit word with config in bit 63, key in bit 62 and the time below them,
// then a 32-bit size. A key picture at time 10 starts with 0x40 and its word ends in 0x0a. pts
// must stay below 2^62, or it would run into the flags.
Bytes header(bool config, bool key, std::uint64_t pts, std::uint32_t size) {
  std::uint64_t word = pts | (config ? std::uint64_t{1} << 63 : 0) | (key ? std::uint64_t{1} << 62 : 0);
  Bytes out;
  // The highest byte goes first, so the result does not depend on the byte order of the machine.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  return out;
}

// Takes the size from the body, so header and body agree. Tests that need them to disagree call
// header directly.
Bytes packet(bool config, bool key, std::uint64_t pts, const std::string& body) {
  Bytes out = header(config, key, pts, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A phone's video socket: reads the 12-byte request, writes `reply`, then closes.
class ScriptedPhone {
public:
  // The acceptor listens as soon as it is built, on a port the system picks, so a client may
  // connect before the thread reaches accept. The thread starts in the constructor body, when all
  // members it uses exist.
  explicit ScriptedPhone(Bytes reply)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      tcp::socket s = acceptor_.accept();
      std::array<std::uint8_t, 12> req{};
      asio::read(s, asio::buffer(req));
      // Published before the reply is written, so a test can get the request however the reply
      // fares.
      request_.set_value(req);
      boost::system::error_code ec;
      // The error_code overload matters here: a client that hangs up early, as on an oversized
      // packet, would otherwise throw in this thread and end the program.
      asio::write(s, asio::buffer(reply_), ec);
      // Closes only the sending side. The client reads the whole reply and then sees the end of
      // the stream.
      s.shutdown(tcp::socket::shutdown_send, ec);
      // Wait for the client to close, so nothing of the reply is lost to a reset.
      std::array<char, 16> sink{};
      while (!ec) s.read_some(asio::buffer(sink), ec);
    });
  }
  // The thread ends after one client has connected and closed, so a test must connect once or this
  // join would wait forever.
  ~ScriptedPhone() { thread_.join(); }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Blocks until the request has arrived. May be called once per phone, because a promise gives
  // out its future a single time.
  std::array<std::uint8_t, 12> request() { return request_.get_future().get(); }

private:
  // Never run: the calls on it are blocking ones. It is declared before the acceptor, which needs
  // it at construction and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Bytes reply_;
  std::promise<std::array<std::uint8_t, 12>> request_;
  std::thread thread_;
};

// Packets read before the error are kept, so a test can check both what arrived and how it ended.
struct Outcome {
  std::vector<streams::video::VideoPacket> packets;
  std::optional<streams::video::Error> error;
};

// Connects, then reads until the first error.
Outcome read_all(std::uint16_t port, streams::video::VideoRequest request) {
  base::Runtime rt(2);
  // The lambda captures nothing and takes its inputs as parameters. These are copied into the
  // coroutine frame, so they stay valid across each co_await even after the lambda object is gone.
  return rt.block_on([](std::uint16_t port, streams::video::VideoRequest request) -> asio::awaitable<Outcome> {
    Outcome out;
    auto stream = co_await streams::video::connect(port, request);
    if (!stream) {
      out.error = stream.error();
      co_return out;
    }
    // The loop has no other way out than an error; an orderly close by the phone is reported as
    // one too.
    for (;;) {
      auto p = co_await streams::video::read_packet(*stream);
      if (!p) {
        out.error = p.error();
        co_return out;
      }
      out.packets.push_back(std::move(*p));
    }
  }(port, request));
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(VideoRequest, EncodesThreeBigEndianWords) {
  // 1920 is 0x0780 and 8000000 is 0x7a1200, so leading zero bytes are checked as well.
  const auto b = streams::video::VideoRequest{1920, 8000000, 60}.encode();
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0, 0, 7, 0x80, 0, 0x7a, 0x12, 0, 0, 0, 0, 60}));
}

TEST(FrameHeader, DecodesFlagsTimeAndSize) {
  std::array<std::uint8_t, 12> b{};
  // All 62 time bits and both flags are set, so a decoder that left a flag in the time would fail.
  // The size has its top bit set to catch a signed conversion.
  const auto h = header(true, true, 0x3fffffffffffffffULL, 0xdeadbeef);
  std::copy(h.begin(), h.end(), b.begin());
  const auto d = streams::video::FrameHeader::decode(b);
  EXPECT_TRUE(d.config);
  EXPECT_TRUE(d.key_frame);
  EXPECT_EQ(d.pts, 0x3fffffffffffffffULL);
  EXPECT_EQ(d.size, 0xdeadbeefu);
  const auto h2 = header(false, true, 42, 7);
  std::copy(h2.begin(), h2.end(), b.begin());
  const auto d2 = streams::video::FrameHeader::decode(b);
  EXPECT_FALSE(d2.config);
  EXPECT_TRUE(d2.key_frame);
  EXPECT_EQ(d2.pts, 42u);
}

TEST(ReadPacket, WritesTheRequestThenReadsPacketsUntilClosed) {
  ScriptedPhone phone(concat({packet(false, true, 10, "IDR"), packet(false, false, 20, "P")}));
  const auto out = read_all(phone.port(), {1024, 4000000, 30});
  const auto req = phone.request();
  // 1024 is 0x0400 and 4000000 is 0x3d0900.
  EXPECT_EQ(Bytes(req.begin(), req.end()), (Bytes{0, 0, 4, 0, 0, 0x3d, 0x09, 0, 0, 0, 0, 30}));
  ASSERT_EQ(out.packets.size(), 2u);
  EXPECT_EQ(text(out.packets[0].data), "IDR");
  EXPECT_TRUE(out.packets[0].key_frame);
  EXPECT_FALSE(out.packets[0].with_config);
  EXPECT_EQ(out.packets[0].pts, 10u);
  EXPECT_EQ(text(out.packets[1].data), "P");
  EXPECT_FALSE(out.packets[1].key_frame);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->display(), "video stream closed by the phone");
}

TEST(ReadPacket, ConfigurationGoesInFrontOfTheNextPictureOnly) {
  // Two configurations in a row: the later one replaces the earlier, so "SPSPPS" alone precedes
  // "IDR". The joined packet takes its time, 5, and its key flag from the picture.
  ScriptedPhone phone(concat({packet(true, false, 0, "old-config"), packet(true, false, 0, "SPSPPS"),
                              packet(false, true, 5, "IDR"), packet(false, false, 6, "P"), packet(true, false, 0, "C2"),
                              packet(false, false, 7, "")}));
  const auto out = read_all(phone.port(), {});
  ASSERT_EQ(out.packets.size(), 3u);
  EXPECT_EQ(text(out.packets[0].data), "SPSPPSIDR");
  EXPECT_TRUE(out.packets[0].with_config);
  EXPECT_TRUE(out.packets[0].key_frame);
  EXPECT_EQ(out.packets[0].pts, 5u);
  EXPECT_EQ(text(out.packets[1].data), "P");
  EXPECT_FALSE(out.packets[1].with_config);
  // A packet of size 0 carries only the held configuration.
  EXPECT_EQ(text(out.packets[2].data), "C2");
  EXPECT_TRUE(out.packets[2].with_config);
}

struct EndCase {
  const char* name;
  Bytes reply;
  std::size_t packets;
  std::string error;
};

// Lets googletest print a failing case by its name instead of dumping the bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ReadPacketEnd : public testing::TestWithParam<EndCase> {};

TEST_P(ReadPacketEnd, ReportsHowTheStreamEnded) {
  ScriptedPhone phone(GetParam().reply);
  const auto out = read_all(phone.port(), {});
  EXPECT_EQ(out.packets.size(), GetParam().packets);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->display(), GetParam().error);
}

// A close after 5 of the 12 header bytes reads the same as a close between packets, while a close
// after 2 of 10 body bytes is an I/O error. The oversized case sends a header alone, since the
// size is refused before a body is read. The names become part of the test names, so they use only
// letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadPacketEnd,
    testing::Values(
        EndCase{"inside_a_header", Bytes{0, 0, 0, 0, 0}, 0, "video stream closed by the phone"},
        EndCase{"inside_a_packet", concat({header(false, false, 1, 10), Bytes{'a', 'b'}}), 0,
                "video: End of file"},
        EndCase{"over_the_size_limit", header(false, false, 1, streams::video::kMaxPacketSize + 1), 0,
                "video protocol: video packet of 16777217 bytes"},
        EndCase{"after_a_packet", packet(false, false, 1, "x"), 1, "video stream closed by the phone"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadPacket, ReadsAPacketOfExactlyTheLimit) {
  Bytes reply = header(false, true, 1, streams::video::kMaxPacketSize);
  // Appends the body after the 12 header bytes. This size is the largest accepted; one byte more
  // is the refused case in the table above.
  reply.resize(reply.size() + streams::video::kMaxPacketSize, 0x5a);
  ScriptedPhone phone(reply);
  const auto out = read_all(phone.port(), {});
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(out.packets[0].data.size(), streams::video::kMaxPacketSize);
}

TEST(Connect, RefusedConnectionIsAnIoError) {
  // The acceptor exists only to obtain a port number. Once the inner scope closes it, nothing
  // listens there and the connection is refused.
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  const auto out = read_all(port, {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->display(), "video: Connection refused");
  EXPECT_EQ(out.error->debug(), "Io(Connection refused)");
}

}  // namespace
