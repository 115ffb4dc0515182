/*
 * Lets a test play the far end of a connection: the code under test connects to `port()`, and the
 * test takes the socket from `accept` and writes to it. The envelope builders feed `send`, which
 * encodes and writes a frame, while `send_bytes` writes its bytes as given, so a test can also
 * send what no envelope encodes to. Waiting is done in coroutines, so nothing here blocks the
 * thread.
 */
#pragma once
// A loopback peer that stands in for the phone-side server, and the frames it sends.
#include "base/runtime.hpp"
#include "proto/frame.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using proto::Envelope;

// Listens on a free loopback port; `accept` hands over the next connection.
class Peer {
public:
  // Port 0 makes the system pick a free one. The acceptor listens from here on, so a client may
  // connect before `accept` is awaited.
  explicit Peer(base::Runtime& rt) : acceptor_(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  asio::awaitable<tcp::socket> accept() { co_return co_await acceptor_.async_accept(asio::use_awaitable); }

private:
  tcp::acceptor acceptor_;
};

// Precondition: encode_frame yields a frame for `e`, as its result is dereferenced here.
inline std::vector<std::uint8_t> frame_of(const Envelope& e) { return *proto::encode_frame(e); }

// `s` and `e` are references and must live until the write ends; `bytes` does so in the coroutine
// frame.
inline asio::awaitable<void> send(tcp::socket& s, const Envelope& e) {
  auto bytes = frame_of(e);
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

inline asio::awaitable<void> send_bytes(tcp::socket& s, std::vector<std::uint8_t> bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

inline asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

inline Envelope hello(const std::string& version) {
  Envelope e;
  e.mutable_hello()->set_component_version(version);
  return e;
}

inline Envelope pong(std::uint64_t nonce) {
  Envelope e;
  e.mutable_pong()->set_nonce(nonce);
  return e;
}

inline Envelope clip(const std::string& text) {
  Envelope e;
  e.mutable_clipboard_update()->set_text(text);
  return e;
}

// Most significant byte first: 258 gives 00 00 01 02.
inline std::vector<std::uint8_t> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

}  // namespace test_support
