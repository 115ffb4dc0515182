/*
 * Checks how a running server is recognised and how its output reaches the log. The probe tests
 * run a scripted server beside probe_server(), which sends a Ping and returns the version from a
 * Hello once the matching Pong arrives. The output tests send text through a loopback connection
 * into watch_server_output() and read back the captured log. The last group feeds
 * take_server_line() directly, piece by piece, to pin down where lines are cut.
 */
#include "base/task.hpp"
#include "core/bootstrap.hpp"
#include "test_support/phone_peer.hpp"

#include "test_support/log_capture.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using namespace test_support;
using core::bootstrap::PROBE_NONCE;

// What the fake server does on the probe's connection, after reading its Ping.
using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

struct ProbeCase {
  std::string name;
  Script script;
  // The version the probe returns, or nothing when the server gave no usable answer.
  std::optional<std::string> expected;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

// Plays the server for one connection: it checks the Ping's nonce first, then hands the socket to
// the script.
asio::awaitable<void> serve(Peer& peer, Script script) {
  auto s = co_await peer.accept();
  auto ping = co_await proto::read_frame(s);
  EXPECT_TRUE(ping && *ping && (*ping)->has_ping());
  if (ping && *ping) {
    EXPECT_EQ((*ping)->ping().nonce(), PROBE_NONCE);
  }
  co_await script(s);
  // Keeps the socket open after the script, so that the probe has to decide from the frames it got
  // and not from the stream ending. Scripts that test the end close it themselves.
  co_await sleep_ms(1000);
}

asio::awaitable<std::optional<std::string>> probe_against(Peer& peer, Script script) {
  // The server has to run at the same time as the probe, since each waits for the other's frames.
  // Its handle is kept until the probe has answered.
  auto server = base::Task<void>::spawn(co_await asio::this_coro::executor, serve(peer, std::move(script)));
  co_return co_await core::bootstrap::probe_server(peer.port());
}

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, Answers) {
  base::Runtime rt(2);
  Peer peer(rt);
  EXPECT_EQ(rt.block_on(probe_against(peer, GetParam().script)), GetParam().expected);
}

// The latest Hello before the matching Pong decides: "first", "second", Pong gives "second". A
// matching Pong with no Hello before it gives nothing. A Pong with PROBE_NONCE + 1 and an empty
// envelope are passed over. A stream that ends, or a length one above the frame limit, gives
// nothing even if a Hello came before the end.
INSTANTIATE_TEST_SUITE_P(
    Table, Probe,
    testing::Values(
        ProbeCase{"HelloThenPong",
                  [](tcp::socket& s) -> asio::awaitable<void> {
                    co_await send(s, hello("0.1.0-a"));
                    co_await send(s, pong(PROBE_NONCE));
                  },
                  "0.1.0-a"},
        ProbeCase{"PongBeforeHello",
                  [](tcp::socket& s) -> asio::awaitable<void> {
                    co_await send(s, pong(PROBE_NONCE));
                    co_await send(s, hello("0.1.0-a"));
                  },
                  std::nullopt},
        ProbeCase{"SecondHelloCounts",
                  [](tcp::socket& s) -> asio::awaitable<void> {
                    co_await send(s, hello("first"));
                    co_await send(s, hello("second"));
                    co_await send(s, pong(PROBE_NONCE));
                  },
                  "second"},
        ProbeCase{"OtherNonceIgnored",
                  [](tcp::socket& s) -> asio::awaitable<void> {
                    co_await send(s, hello("v"));
                    co_await send(s, pong(PROBE_NONCE + 1));
                    co_await send(s, Envelope{});
                    co_await send(s, pong(PROBE_NONCE));
                  },
                  "v"},
        ProbeCase{"EndOfStream",
                  [](tcp::socket& s) -> asio::awaitable<void> {
                    co_await send(s, hello("v"));
                    s.close();
                  },
                  std::nullopt},
        ProbeCase{"OversizedFrame",
                  [](tcp::socket& s) -> asio::awaitable<void> { co_await send_bytes(s, be32(16'777'217)); },
                  std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ProbeLimit, SilentServerGivesNothingAfterHalfASecond) {
  base::Runtime rt(2);
  Peer peer(rt);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(probe_against(peer, [](tcp::socket&) -> asio::awaitable<void> { co_return; })), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

TEST(ProbeRefused, NothingListening) {
  base::Runtime rt(1);
  std::uint16_t port;
  {
    Peer closed(rt);
    port = closed.port();
  }
  EXPECT_EQ(rt.block_on(core::bootstrap::probe_server(port)), std::nullopt);
}

// The messages the watcher logged for `output`, written by a server that then exits.
std::vector<std::string> watch(const std::string& output) {
  using namespace asio::experimental::awaitable_operators;
  // Declared before the runtime, so it is destroyed after it and is still there for anything the
  // runtime's threads log.
  test_support::LogCapture logs("phone=info");
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    tcp::socket client(co_await asio::this_coro::executor);
    co_await client.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()), asio::use_awaitable);
    auto server = co_await peer.accept();
    auto print = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(server, asio::buffer(output), asio::use_awaitable);
      server.close();
    };
    // Writing and watching run together, because a long output fills the socket buffers and the
    // write then waits for a reader. Closing the server's end in print() is what lets the watcher
    // finish.
    co_await (print() && core::bootstrap::watch_server_output(std::move(client)));
  }());
  std::vector<std::string> messages;
  for (auto line : logs.lines()) {
    EXPECT_NE(line.find(" INFO phone: "), std::string::npos) << line;
    while (line.ends_with('\n')) line.pop_back();
    // "phone: " is seven characters long, so this keeps just the message.
    messages.push_back(line.substr(line.find("phone: ") + 7));
  }
  return messages;
}

using Lines = std::vector<std::string>;

TEST(WatchServerOutput, LogsEachLineThenTheExit) {
  // Either line ending is removed, and text left without one is still logged before the exit
  // message.
  EXPECT_EQ(watch("first line\r\nsecond line\nno line end"),
            (Lines{"first line", "second line", "no line end", "server exited"}));
}

TEST(WatchServerOutput, BadUtf8AndControlsAreLoggedEscapedAndReadingGoesOn) {
  // The byte ff is not valid UTF-8 and becomes U+FFFD, written EF BF BD. The bytes c2 9b are valid
  // but encode the control U+009B, so they are escaped like ESC and BEL. The literal is split
  // before "2J" because the 2 would otherwise be read as part of the hex escape.
  EXPECT_EQ(watch("bad \xff byte\n\x1b]0;owned\x07 \xc2\x9b" "2J\nafter\n"),
            (Lines{"bad \xEF\xBF\xBD byte", "\\x1b]0;owned\\x07 \\u{9b}2J", "after", "server exited"}));
}

TEST(WatchServerOutput, EndlessLineIsLoggedInPiecesOfAtMost64KiB) {
  const std::size_t long_line = 200 * 1024;
  const auto messages = watch(std::string(long_line, 'a') + "\nend\n");
  // 200 KiB is 204800 bytes: three pieces of 65536 leave 8192 for a fourth. With "end" and the
  // exit message that makes six.
  ASSERT_EQ(messages.size(), 6u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_LE(messages[i].size(), 64u * 1024);
    EXPECT_EQ(messages[i].find_first_not_of('a'), std::string::npos);
    total += messages[i].size();
  }
  EXPECT_EQ(total, long_line);
  EXPECT_EQ(messages[4], "end");
  EXPECT_EQ(messages[5], "server exited");
}

// take_server_line sees the output as it arrives, cut anywhere.
struct TakeCase {
  const char* name;
  std::vector<std::string> arrivals;  // the output, in the pieces it arrives in
  Lines expected;                     // every line taken, then what is left at the end
};

void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class TakeServerLine : public testing::TestWithParam<TakeCase> {};

// Lines are taken after each arrival with false, as more output may follow, and once more with
// true at the end, when an unfinished line is handed out as well.
TEST_P(TakeServerLine, Takes) {
  std::string buffer;
  Lines taken;
  for (const auto& piece : GetParam().arrivals) {
    buffer += piece;
    while (auto line = core::bootstrap::take_server_line(buffer, false)) taken.push_back(*line);
    // What waits for more input stays bounded, with room for a full line whose line ending has not
    // arrived completely.
    EXPECT_LE(buffer.size(), core::bootstrap::kMaxServerLine + 2);
  }
  while (auto line = core::bootstrap::take_server_line(buffer, true)) taken.push_back(*line);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(taken, GetParam().expected);
}

// The longest line taken in one piece; the cases shorten or extend it to place the cut at an exact
// byte.
const std::string full(core::bootstrap::kMaxServerLine, 'a');

// A full line whose "\r\n" comes later must not produce an extra empty line. With full.substr(1)
// one byte of room is left when a two-byte character begins, so the cut moves in front of it;
// full.substr(2) does the same with two bytes of room for a four-byte one. A "\r" with no "\n"
// after it is kept as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, TakeServerLine,
    testing::Values(
        TakeCase{"FullLineThenCrLfArrivingLater", {full, "\r", "\nb\n"}, {full, "b"}},
        TakeCase{"OneByteOverIsCut", {full + "b\n"}, {full, "b"}},
        TakeCase{"CutKeepsATwoByteCharacterWhole", {full.substr(1) + "\xc3\xa9z\n"}, {full.substr(1), "\xc3\xa9z"}},
        TakeCase{"CutKeepsAFourByteCharacterWhole",
                 {full.substr(2), "\xf0\x9f\x98\x80z\n"},
                 {full.substr(2), "\xf0\x9f\x98\x80z"}},
        TakeCase{"LoneCarriageReturnAtTheEndStays", {"x\r"}, {"x\r"}},
        TakeCase{"EmptyLines", {"\n\r\n"}, {"", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
