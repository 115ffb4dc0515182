#include "core/bootstrap.hpp"
#include "support.hpp"

#include "../../adb-client/tests/support/log_capture.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using namespace core_test;
using core::bootstrap::PROBE_NONCE;

// What the fake server does on the probe's connection, after reading its Ping.
using Script = std::function<asio::awaitable<void>(tcp::socket&)>;

struct ProbeCase {
  std::string name;
  Script script;
  std::optional<std::string> expected;
};

asio::awaitable<void> serve(Peer& peer, Script script) {
  auto s = co_await peer.accept();
  auto ping = co_await proto::read_frame(s);
  EXPECT_TRUE(ping && *ping && (*ping)->has_ping());
  if (ping && *ping) {
    EXPECT_EQ((*ping)->ping().nonce(), PROBE_NONCE);
  }
  co_await script(s);
  co_await sleep_ms(1000);
}

asio::awaitable<std::optional<std::string>> probe_against(Peer& peer, Script script) {
  asio::co_spawn(co_await asio::this_coro::executor, serve(peer, std::move(script)), asio::detached);
  co_return co_await core::bootstrap::probe_server(peer.port());
}

class Probe : public testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, Answers) {
  base::Runtime rt(2);
  Peer peer(rt);
  EXPECT_EQ(rt.block_on(probe_against(peer, GetParam().script)), GetParam().expected);
}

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

TEST(WatchServerOutput, LogsEachLineThenTheExit) {
  testing_support::LogCapture logs("phone=info");
  base::Runtime rt(2);
  Peer peer(rt);
  rt.block_on([&]() -> asio::awaitable<void> {
    tcp::socket client(co_await asio::this_coro::executor);
    co_await client.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()), asio::use_awaitable);
    auto server = co_await peer.accept();
    const std::string text = "first line\r\nsecond line\nno line end";
    co_await asio::async_write(server, asio::buffer(text), asio::use_awaitable);
    server.close();
    co_await core::bootstrap::watch_server_output(std::move(client));
  }());
  std::vector<std::string> messages;
  for (auto line : logs.lines()) {
    while (line.ends_with('\n')) line.pop_back();
    messages.push_back(line.substr(line.find("phone: ") + 7));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"first line", "second line", "no line end", "server exited"}));
  EXPECT_EQ(logs.matching(" INFO phone: ").size(), 4u);
}

}  // namespace
