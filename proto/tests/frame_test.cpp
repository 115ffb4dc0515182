/*
 * Checks how Envelope messages travel as frames, a 4-byte length with the most significant byte
 * first and then the protobuf body, through encode_frame, write_frame and both forms of
 * read_frame. A typical test puts bytes in at one end of a SocketPair and reads at the other,
 * where the outcome is an Envelope, an empty optional for the end of the stream, or a FrameError.
 * Where a message may outgrow the socket's buffer, the writer is spawned as a task beside the
 * reader on the same io_context, since neither could finish alone. Long bodies are also compared
 * with protobuf's own serialization.
 */
#include "base/task.hpp"
#include "hex.hpp"
#include "sized_envelope.hpp"
#include "proto/frame.hpp"
#include "test_support/socket_pair.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using namespace proto;
using test_support::from_hex;
using test_support::SocketPair;
using test_support::to_hex;
namespace asio = boost::asio;

Envelope hello() {
  Envelope e;
  auto* h = e.mutable_hello();
  h->set_protocol_version(1);
  h->set_component_version("1.2.3.4");
  h->set_device_name("desk");
  return e;
}

// `frame` is the whole wire form as hex text, length included: in 00 00 00 03 B2 01 00 the length
// 3 counts only the three bytes after it.
struct FrameCase {
  const char* name;
  std::function<Envelope()> make;
  const char* frame;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FrameCase; without it a failing case would be printed as raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

const FrameCase kFrameCases[] = {
    {"NoMember", [] { return Envelope(); }, "00 00 00 00"},
    {"RotateScreen",
     [] {
       Envelope e;
       // Calling the mutable accessor is enough to select the member. With no field set it still
       // encodes as a tag and a zero length, which sets it apart from NoMember's empty body.
       e.mutable_rotate_screen();
       return e;
     },
     "00 00 00 03 B2 01 00"},
    {"KeepalivePing",
     [] {
       Envelope e;
       e.mutable_ping();
       return e;
     },
     "00 00 00 02 12 00"},
};

class Frames : public testing::TestWithParam<FrameCase> {};

TEST_P(Frames, WrittenAndReadExactly) {
  const Envelope envelope = GetParam().make();
  const Bytes expected = from_hex(GetParam().frame);
  auto encoded = encode_frame(envelope);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(to_hex(*encoded), to_hex(expected));

  SocketPair s;
  // Writing completes before anything reads, which works because these frames are a few bytes and
  // fit in the socket's buffer.
  ASSERT_TRUE(s.run(write_frame(s.ours, envelope)));
  Bytes sent(expected.size());
  asio::read(s.peer, asio::buffer(sent));
  EXPECT_EQ(to_hex(sent), to_hex(expected));

  // The peer sends the bytes of the table, not the encoder's output, so an error made alike in
  // writing and reading would still show.
  s.peer_sends_and_closes(expected);
  auto got = s.run(read_frame(s.ours));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->has_value()) << "an empty frame is not the end of the stream";
  EXPECT_EQ((*got)->msg_case(), envelope.msg_case());
  // The peer has closed, so a second read tells two cases apart: an empty frame gives an Envelope
  // with no member, the end of the stream gives no Envelope.
  auto end = s.run(read_frame(s.ours));
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, Frames, testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFrame, ReturnsFramesThatArriveTogetherOneByOne) {
  Envelope ping;
  ping.mutable_ping()->set_nonce(9);
  Bytes both = *encode_frame(hello());
  const Bytes second = *encode_frame(ping);
  both.insert(both.end(), second.begin(), second.end());

  SocketPair s;
  s.peer_sends_and_closes(both);
  // read_frame is handed only the socket and keeps nothing for the next call here, so it must take
  // exactly one frame's bytes; anything read beyond them would be lost to the second call.
  auto first = s.run(read_frame(s.ours));
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->hello().device_name(), "desk");
  auto next = s.run(read_frame(s.ours));
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->ping().nonce(), 9u);
}

TEST(ReadFrame, AssemblesFramesSentOneByteAtATime) {
  Envelope chunk = test_support::envelope_of_size(200);
  Bytes stream = *encode_frame(hello());
  const Bytes second = *encode_frame(chunk);
  stream.insert(stream.end(), second.begin(), second.end());

  SocketPair s;
  auto trickle = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(s.io);
    for (std::uint8_t b : stream) {
      // `b` lives in this coroutine's frame and the write is awaited before the loop moves on, so
      // the buffer stays valid for the whole write.
      co_await asio::async_write(s.peer, asio::buffer(&b, 1), asio::use_awaitable);
      // The pause lets the reader run between bytes, so it meets partly received lengths as well
      // as partly received bodies.
      timer.expires_after(std::chrono::microseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Closing gives the reader its end of stream; without it the loop below would wait for a third
    // frame.
    s.peer.close();
  };
  auto writer = base::Task<>::spawn(s.io.get_executor(), trickle());
  auto reader = [&]() -> asio::awaitable<std::vector<Envelope>> {
    std::vector<Envelope> got;
    while (true) {
      auto frame = co_await read_frame(s.ours);
      // EXPECT rather than ASSERT, because a failing ASSERT expands to a plain return, which a
      // coroutine can't contain. The next line does the leaving instead.
      EXPECT_TRUE(frame) << frame.error().display();
      if (!frame || !frame->has_value()) co_return got;
      got.push_back(std::move(**frame));
    }
  };
  const auto got = s.run(reader());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].hello().component_version(), "1.2.3.4");
  EXPECT_EQ(got[1].file_chunk().data(), chunk.file_chunk().data());
}

TEST(ReadFrame, EndOfStreamAtEveryPosition) {
  const Bytes frame = *encode_frame(hello());
  // The bound is inclusive: the last round sends the whole frame and must succeed.
  for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    SocketPair s;
    s.peer_sends_and_closes({frame.data(), cut});
    auto got = s.run(read_frame(s.ours));
    // A stream that ends inside the length, after 0 to 3 bytes, counts as a plain end. From the
    // fourth byte on a body has been announced, so a missing byte is an eof error.
    if (cut < 4) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_FALSE(got->has_value());
    } else if (cut < frame.size()) {
      ASSERT_FALSE(got);
      const auto* io = got.error().get<FrameError::Io>();
      ASSERT_NE(io, nullptr) << got.error().debug();
      EXPECT_EQ(io->error, asio::error::eof);
      EXPECT_EQ(got.error().display(), "i/o: " + io->error.message());
    } else {
      ASSERT_TRUE(got && got->has_value());
      EXPECT_EQ((*got)->hello().device_name(), "desk");
    }
  }
}

struct LimitCase {
  const char* name;
  const char* prefix;
  std::uint32_t limit;
  const char* text;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// Each length is just past a boundary. FF FF FF FF would be -1 if read as signed and slip under
// the limit; 01 00 00 01 is 16777216 + 1; 0x65 is 101 against a caller's limit of 100.
const LimitCase kLimitCases[] = {
    {"LengthIsUnsigned", "FF FF FF FF", MAX_FRAME, "frame of 4294967295 bytes exceeds limit of 16777216"},
    {"OneAboveMax", "01 00 00 01", MAX_FRAME, "frame of 16777217 bytes exceeds limit of 16777216"},
    {"CallersLimit", "00 00 00 65", 100, "frame of 101 bytes exceeds limit of 100"},
};

class OverLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(OverLimit, RefusedBeforeTheBodyIsRead) {
  SocketPair s;
  Bytes bytes = from_hex(GetParam().prefix);
  // Three recognizable bytes stand where the body would begin, so the test can see whether the
  // refused read consumed any of them.
  bytes.insert(bytes.end(), {1, 2, 3});
  s.peer_sends_and_closes(bytes);
  auto got = s.run(read_frame(s.ours, GetParam().limit));
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().get<FrameError::TooLarge>(), nullptr) << got.error().debug();
  EXPECT_EQ(got.error().display(), GetParam().text);
  EXPECT_TRUE(got.error().causes().empty());

  std::array<std::uint8_t, 3> rest{};
  asio::read(s.ours, asio::buffer(rest));
  EXPECT_EQ(rest, (std::array<std::uint8_t, 3>{1, 2, 3})) << "the stream stays just after the length";
}

// The same for an authenticated peer's read: nothing is allocated for the body, and the
// string it would go into is left as it was.
TEST_P(OverLimit, RefusedBeforeAnythingIsReadIntoTheStorage) {
  SocketPair s;
  Bytes bytes = from_hex(GetParam().prefix);
  bytes.insert(bytes.end(), {1, 2, 3});
  s.peer_sends_and_closes(bytes);
  std::string body = "left over";
  auto got = s.run(read_frame(s.ours, body, GetParam().limit));
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().get<FrameError::TooLarge>(), nullptr) << got.error().debug();
  EXPECT_EQ(got.error().display(), GetParam().text);
  EXPECT_EQ(body, "left over");

  std::array<std::uint8_t, 3> rest{};
  asio::read(s.ours, asio::buffer(rest));
  EXPECT_EQ(rest, (std::array<std::uint8_t, 3>{1, 2, 3})) << "the stream stays just after the length";
}

INSTANTIATE_TEST_SUITE_P(Cases, OverLimit, testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames of an authenticated peer, each read into one string at its announced length: a
// FileChunk's data takes the string over, other frames leave it for the next one, and
// nothing left over from an earlier frame shows in a later one.
TEST(ReadFrameIntoStorage, FramesInTurnEachAtTheLimit) {
  Envelope ping;
  ping.mutable_ping()->set_nonce(9);
  const Envelope big = test_support::envelope_of_size(300'000);
  const Envelope small = test_support::envelope_of_size(1000);
  Bytes stream;
  for (const Envelope* e : std::initializer_list<const Envelope*>{&big, &ping, &small}) {
    const Bytes frame = *encode_frame(*e);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // One read's outcome with the state of the shared string right after it, since the next read
  // changes that string again.
  struct Read {
    FrameResult<std::optional<Envelope>> frame;
    std::size_t body_size_after;
    std::size_t body_capacity_after;
  };
  SocketPair s;
  auto exchange = [&]() -> asio::awaitable<std::vector<Read>> {
    // More than a socket buffer holds: written while the frames are read.
    auto write = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(s.peer, asio::buffer(stream), asio::use_awaitable);
      s.peer.close();
    };
    auto writer = base::Task<>::spawn(s.io.get_executor(), write());
    std::vector<Read> reads;
    // Longer than the first body and filled with a visible character, so a tail that wasn't cut
    // off would show up in the decoded data.
    std::string body(400'000, '#');
    // The limits equal the sizes of the two chunks, 300'000 and 1000, so those reads pass exactly
    // at their limit. The fourth read finds the end of the stream.
    for (const std::uint32_t limit : {300'000u, 300'000u, 1000u, 1000u}) {
      // The first chunk has taken the string, so it is filled anew before the ping is read. That
      // gives the ping leftovers to ignore and a capacity whose survival is checked below.
      if (reads.size() == 1) body.assign(5000, '#');
      auto frame = co_await read_frame(s.ours, body, limit);
      reads.push_back({std::move(frame), body.size(), body.capacity()});
    }
    // The writer runs on the closure `write`, a local of this coroutine, and must be done before
    // that closure goes away.
    co_await writer.wait();
    co_return reads;
  };
  const auto reads = s.run(exchange());
  ASSERT_EQ(reads.size(), 4u);
  for (const auto& r : reads) ASSERT_TRUE(r.frame) << r.frame.error().display();

  ASSERT_TRUE(reads[0].frame->has_value());
  EXPECT_EQ((*reads[0].frame)->file_chunk().data(), big.file_chunk().data());
  EXPECT_EQ(reads[0].body_size_after, 0u) << "the chunk took the string over";

  ASSERT_TRUE(reads[1].frame->has_value());
  EXPECT_EQ((*reads[1].frame)->ping().nonce(), 9u);
  EXPECT_GE(reads[1].body_capacity_after, 5000u) << "kept for the next frame";

  ASSERT_TRUE(reads[2].frame->has_value());
  EXPECT_EQ((*reads[2].frame)->file_chunk().data(), small.file_chunk().data());

  EXPECT_FALSE(reads[3].frame->has_value()) << "the end of the stream";
}

TEST(ReadFrame, BodyAtTheCallersLimitPasses) {
  SocketPair s;
  // The body is exactly 100 bytes, so the limit is inclusive; the CallersLimit case covers 101.
  s.peer_sends_and_closes(*encode_frame(test_support::envelope_of_size(100)));
  auto got = s.run(read_frame(s.ours, 100));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->ByteSizeLong(), 100u);
}

TEST(ReadFrame, UndecodableBodyIsADecodeError) {
  SocketPair s;
  // The length 5 is right and the body arrives whole: field 1 holds three bytes, in which a
  // one-byte string is FF, never valid in UTF-8. So the failure comes from decoding, not from the
  // stream.
  s.peer_sends_and_closes(from_hex("00 00 00 05 0A 03 3A 01 FF"));
  auto got = s.run(read_frame(s.ours));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "decode: Hello.serial: Envelope.msg: string is not valid UTF-8");
  EXPECT_EQ(got.error().debug(), "Decode(Hello.serial: Envelope.msg: string is not valid UTF-8)");
  EXPECT_EQ(got.error().causes(), std::vector<std::string>{"Hello.serial: Envelope.msg: string is not valid UTF-8"});
}

TEST(FrameLimit, LargestBodyPassesBothWaysAndOneByteMoreIsRefused) {
  const Envelope largest = test_support::envelope_of_size(MAX_FRAME);
  ASSERT_EQ(largest.ByteSizeLong(), MAX_FRAME);
  SocketPair s;
  auto exchange = [&]() -> asio::awaitable<FrameResult<std::optional<Envelope>>> {
    auto write = [&]() -> asio::awaitable<void> {
      auto written = co_await write_frame(s.ours, largest);
      EXPECT_TRUE(written) << written.error().display();
    };
    // A body of 16 MiB can't fit in the socket's buffer, so the write only completes while the
    // peer is reading.
    auto writer = base::Task<>::spawn(s.io.get_executor(), write());
    auto read = co_await read_frame(s.peer);
    co_await writer.wait();
    co_return read;
  };
  auto got = s.run(exchange());
  // The message is built only on failure; a `got` that is true there means the stream ended
  // without a frame.
  ASSERT_TRUE(got && got->has_value()) << (got ? "end of stream" : got.error().display());
  EXPECT_EQ((*got)->file_chunk().data().size(), largest.file_chunk().data().size());

  const Envelope too_large = test_support::envelope_of_size(MAX_FRAME + 1);
  auto refused = encode_frame(too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), "TooLarge(16777217, 16777216)");
  auto written = s.run(write_frame(s.ours, too_large));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "frame of 16777217 bytes exceeds limit of 16777216");
  s.ours.close();
  // Had even the length gone out before the refusal, this read would fail instead of reporting a
  // plain end.
  auto end = s.run(read_frame(s.peer));
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value()) << "nothing reached the stream";
}

// Bodies over 2 KiB are written block by block; their bytes stay the generated code's, also
// where a field or a length crosses a block's end.
TEST(LongBodies, WrittenAsTheGeneratedCodeWritesThem) {
  std::vector<std::pair<std::string, Envelope>> cases;
  for (std::size_t size : {2048, 2049, 4096 + 7, 64 * 1024 + 11, 1024 * 1024})
    cases.emplace_back("FileChunkOf" + std::to_string(size), test_support::envelope_of_size(size));
  Envelope notification;
  auto* n = notification.mutable_notification();
  n->set_title(std::string(2040, 'T'));
  // The first letter takes two bytes in UTF-8, so the field's length is 5002 bytes, not 5001
  // characters.
  n->set_text("Ж" + std::string(5000, 'x'));
  n->set_icon_png(std::string(70'000, '\x89'));
  n->add_actions()->set_title(std::string(3000, 'A'));
  n->set_posted_at_ms(1);
  cases.emplace_back("NotificationWithLongFields", notification);

  for (const auto& [name, envelope] : cases) {
    SCOPED_TRACE(name);
    const std::string generated = envelope.SerializeAsString();
    const Bytes expected(generated.begin(), generated.end());
    // encode appends: the byte already present has to survive, and the comparison starts after it.
    Bytes out{0xAA};
    encode(envelope, out);
    EXPECT_EQ(out.front(), 0xAA);
    EXPECT_TRUE(std::equal(out.begin() + 1, out.end(), expected.begin(), expected.end()));
    auto frame = encode_frame(envelope);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 4 + expected.size());
    EXPECT_EQ(detail::body_length({(*frame)[0], (*frame)[1], (*frame)[2], (*frame)[3]}), expected.size());
    EXPECT_TRUE(std::equal(frame->begin() + 4, frame->end(), expected.begin(), expected.end()));
  }
}

// The parameterized suite is registered as Cases/Frames, so this plain test can use the name
// Frames too.
TEST(Frames, TravelOverTcpLoopback) {
  using asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the system pick a free one, which the client then learns from local_endpoint().
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io), server(io);
  // A blocking connect before accept doesn't hang on one thread: the acceptor is already
  // listening, and the system completes the connection from its queue.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  auto exchange = [&]() -> asio::awaitable<FrameResult<std::optional<Envelope>>> {
    auto written = co_await write_frame(client, hello());
    EXPECT_TRUE(written);
    co_return co_await read_frame(server);
  };
  auto done = asio::co_spawn(io, exchange(), asio::use_future);
  // run() has to come before get(): this thread drives the coroutine, so waiting on the future
  // first would block forever.
  io.run();
  auto got = done.get();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->hello().device_name(), "desk");
}

TEST(WriteFrame, BrokenStreamIsAnIoError) {
  SocketPair s;
  s.peer.close();
  auto written = s.run(write_frame(s.ours, hello()));
  ASSERT_FALSE(written);
  ASSERT_NE(written.error().get<FrameError::Io>(), nullptr) << written.error().debug();
  // Only the start is compared, as the rest is the system's own error text.
  EXPECT_EQ(written.error().display().rfind("i/o: ", 0), 0u);
}

}  // namespace
