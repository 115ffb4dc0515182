/*
 * Runs the control connection against a fake server on a loopback peer and checks what each side
 * sees. Incoming frames pass through a reader into a bounded queue of clipboard updates, and
 * outgoing ones through an unbounded queue into a writer. Most tests get both ends from open(),
 * act as the phone on the server socket, and then wait for Control::closed to learn how the tasks
 * ended. The order of sending, closing and receiving matters, because queued updates stay readable
 * after the stream has ended.
 */
#include "core/control.hpp"
#include "test_support/phone_peer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

namespace {

using namespace test_support;
using namespace boost::asio::experimental::awaitable_operators;

// Both ends of one connection: the side under test, and the raw socket on which the test plays the
// server.
struct Connected {
  core::control::Control control;
  tcp::socket server;
};

// Connecting can finish before accept() is called, because the system completes the handshake for
// a listening socket by itself. The connect step therefore must not wait for anything the server
// would send.
asio::awaitable<Connected> open(Peer& peer) {
  auto control = co_await core::control::connect(peer.port());
  EXPECT_TRUE(control.has_value());
  auto server = co_await peer.accept();
  co_return Connected{std::move(*control), std::move(server)};
}

// Whether `closed` completes within `ms`.
asio::awaitable<std::optional<core::control::TaskResult>> closed_within(const core::control::ControlTasks& tasks, int ms) {
  // Whichever finishes first wins and the other is cancelled; index 0 is the tasks' result and
  // index 1 the timer. Giving up on the wait leaves the tasks running, so the same tasks can be
  // waited for again, as the full queue test does.
  auto r = co_await (core::control::Control::closed(tasks) || sleep_ms(ms));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

TEST(Control, PassesClipboardUpdatesAndDropsEverythingElse) {
  base::Runtime rt(2);
  Peer peer(rt);
  // The lambda is called in place and captures by reference. Its closure lives until the end of
  // the full expression, so the captures stay valid for as long as block_on drives the coroutine.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await open(peer);
    Envelope error;
    error.mutable_error()->set_message("x");
    // Four frames that carry no clipboard update go first. Since "one" is still the first thing
    // received, they were neither queued nor taken as a reason to end the reader.
    co_await send(c.server, Envelope{});
    co_await send(c.server, hello("v"));
    co_await send(c.server, pong(1));
    co_await send(c.server, error);
    co_await send(c.server, clip("one"));
    co_await send(c.server, clip("two"));
    auto first = co_await c.control.incoming.receive();
    auto second = co_await c.control.incoming.receive();
    EXPECT_EQ(first->text(), "one");
    EXPECT_EQ(second->text(), "two");
    c.server.close();
    auto ended = co_await core::control::Control::closed(c.control.tasks);
    EXPECT_EQ(ended.error().display(), "connection to server closed");
    EXPECT_EQ(co_await c.control.incoming.receive(), std::nullopt);
  }());
}

TEST(Control, FullIncomingQueueHoldsTheReaderBack) {
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await open(peer);
    // One update more than the queue holds: 0 to 15 fill it and 16 stays with the reader, which
    // cannot go on until a receive makes room.
    for (int i = 0; i < 17; ++i) co_await send(c.server, clip(std::to_string(i)));
    c.server.close();
    // The reader waits with the 17th update and does not see the end of the stream.
    EXPECT_EQ(co_await closed_within(c.control.tasks, 300), std::nullopt);
    for (int i = 0; i < 17; ++i) {
      auto update = co_await c.control.incoming.receive();
      EXPECT_EQ(update ? update->text() : "none", std::to_string(i));
    }
    auto ended = co_await closed_within(c.control.tasks, 5000);
    // The outer value says that the tasks ended in time, the inner one that they ended with an
    // error. Draining the queue is what let the reader reach the end of the stream.
    EXPECT_TRUE(ended && !*ended);
    EXPECT_EQ(co_await c.control.incoming.receive(), std::nullopt);
  }());
}

struct EndCase {
  std::string name;
  // Raw bytes sent after one valid frame, just before the server ends its sending direction.
  std::vector<std::uint8_t> tail;
  std::string expected;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ControlEnd : public testing::TestWithParam<EndCase> {};

TEST_P(ControlEnd, EndsTheReader) {
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await open(peer);
    co_await send(c.server, hello("v"));
    co_await send_bytes(c.server, GetParam().tail);
    c.server.shutdown(tcp::socket::shutdown_send);
    auto ended = co_await core::control::Control::closed(c.control.tasks);
    EXPECT_EQ(ended.error().display(), GetParam().expected);
  }());
}

// A frame starts with a four-byte big-endian length. Ending between frames or inside the length
// counts as a plain close. {0, 0, 0, 5, 1} announces five bytes and delivers one, so the end falls
// inside a body and is a protocol error. 16'777'217 is one above the limit and is refused from the
// length alone, as no body follows.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlEnd,
    testing::Values(EndCase{"BetweenFrames", {}, "connection to server closed"},
                    EndCase{"InsideLength", {0, 0, 1}, "connection to server closed"},
                    EndCase{"InsideBody", {0, 0, 0, 5, 1}, "protocol: i/o: End of file"},
                    EndCase{"OverLimit", be32(16'777'217), "protocol: frame of 16777217 bytes exceeds limit of 16777216"}),
    [](const auto& info) { return info.param.name; });

TEST(Control, WriterSendsInOrderAndEndsWhenEverySenderIsReleased) {
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await open(peer);
    core::control::Sender copy = c.control.outgoing;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(copy.send(clip(std::to_string(i))));
    // The queue ends only when no sender is left, so the original and the copy both have to go.
    // The three updates already queued are still written before the stream ends.
    c.control.outgoing = core::control::Sender();
    copy = core::control::Sender();
    for (int i = 0; i < 3; ++i) {
      auto frame = co_await proto::read_frame(c.server);
      EXPECT_EQ((*frame)->clipboard_update().text(), std::to_string(i));
    }
    auto end = co_await proto::read_frame(c.server);
    // A clean end of stream is a successful read that holds no frame.
    EXPECT_TRUE(end && !*end);
    auto ended = co_await core::control::Control::closed(c.control.tasks);
    // Running out of senders is an orderly end, so the result is a success here and not the
    // "connection to server closed" error.
    EXPECT_TRUE(ended.has_value());
  }());
}

TEST(Control, SendFailsOnceTheWriterHasEnded) {
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await open(peer);
    auto sender = c.control.outgoing;
    c.control.tasks.writer.abort();
    // Waiting here makes sure the writer is really over before send() is tried; otherwise the
    // outcome would depend on timing.
    co_await c.control.tasks.writer.wait();
    EXPECT_FALSE(sender.send(clip("late")));
    auto ended = co_await core::control::Control::closed(c.control.tasks);
    EXPECT_EQ(ended.error().display(), "connection to server closed");
  }());
}

TEST(Control, ReleasingTheTasksClosesTheConnectionEvenWhileTheReaderWaits) {
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto c = co_await open(peer);
    for (int i = 0; i < 17; ++i) co_await send(c.server, clip(std::to_string(i)));
    // Nobody receives, so this pause gives the reader time to get stuck on the 17th update before
    // its tasks are released.
    co_await sleep_ms(100);
    { auto tasks = std::move(c.control.tasks); }
    auto end = co_await proto::read_frame(c.server);
    EXPECT_TRUE(end && !*end);
  }());
}

// The reader and writer are not tied to TCP: here both run over local socket pairs.
TEST(Control, ReaderAndWriterRunOverAnotherStream) {
  base::Runtime rt(2);
  rt.block_on([&]() -> asio::awaitable<void> {
    using local = asio::local::stream_protocol;
    auto ex = co_await asio::this_coro::executor;
    // Each pair carries one direction: server_out feeds reading, and writing feeds server_in. The
    // reader and writer thus share no socket and can be ended separately.
    local::socket reading(ex), server_out(ex), writing(ex), server_in(ex);
    asio::local::connect_pair(reading, server_out);
    asio::local::connect_pair(writing, server_in);
    auto [incoming_tx, incoming_rx] = base::channel<core::control::ClipboardUpdate>(ex, core::control::INCOMING_CAPACITY);
    auto [outgoing_tx, outgoing_rx] = base::channel<Envelope>(ex, base::unbounded);
    core::control::ControlTasks tasks;
    // Each loop takes over its socket and its end of the queue. No other copy of the outgoing
    // sender remains, so resetting "outgoing" below is enough to end the writer.
    tasks.reader = base::Task<core::control::TaskResult>::spawn(
        ex, core::control::read_loop(std::move(reading), std::move(incoming_tx)));
    tasks.writer = base::Task<core::control::TaskResult>::spawn(
        ex, core::control::write_loop(std::move(writing), std::move(outgoing_rx)));
    core::control::ClipboardReceiver incoming(std::move(incoming_rx));
    core::control::Sender outgoing(std::move(outgoing_tx));

    const auto from_phone = clip("from the phone");
    co_await proto::write_frame(server_out, from_phone);
    auto update = co_await incoming.receive();
    EXPECT_EQ(update ? update->text() : "none", "from the phone");

    EXPECT_TRUE(outgoing.send(clip("to the phone")));
    outgoing = core::control::Sender();
    auto frame = co_await proto::read_frame(server_in);
    EXPECT_TRUE(frame && *frame && (*frame)->clipboard_update().text() == "to the phone");
    // The writer shut its sending direction down once the queue ended.
    auto end = co_await proto::read_frame(server_in);
    EXPECT_TRUE(end && !*end);
    EXPECT_TRUE(co_await tasks.writer.wait());

    server_out.close();
    auto read_end = co_await tasks.reader.wait();
    EXPECT_TRUE(read_end && !*read_end && read_end->error().display() == "connection to server closed");
    EXPECT_EQ(co_await incoming.receive(), std::nullopt);
  }());
}

TEST(Control, RefusedConnection) {
  base::Runtime rt(1);
  std::uint16_t port;
  {
    // The peer goes away at the end of this scope and leaves a port number on which nothing
    // listens.
    Peer gone(rt);
    port = gone.port();
  }
  auto r = rt.block_on(core::control::connect(port));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "i/o: Connection refused");
  EXPECT_EQ(r.error().debug(), "Io(Connection refused)");
}

}  // namespace
