#pragma once
// A link server on a loopback port of its own, and a phone speaking frames over real TLS.
#include "base/runtime.hpp"
#include "phone_link/server.hpp"
#include "proto/frame.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace phone_link::testing {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Only a guard against a hanging test: every wait that should succeed succeeds long before.
inline constexpr auto kGuard = 10s;

inline LinkIdentity test_identity() {
  auto made = self_signed({"tarnquill"});
  EXPECT_TRUE(made);
  LinkIdentity identity{"0123456789abcdef", "Test PC", made->cert_der, made->key_der, ""};
  identity.fingerprint = sha256_hex(std::span<const std::uint8_t>(identity.cert_der));
  return identity;
}

// The next value, or nothing when none came within the guard.
template <class T, class Rx>
std::optional<T> recv_within(base::Runtime& rt, Rx& rx, std::chrono::milliseconds limit = kGuard) {
  return rt.block_on([&]() -> asio::awaitable<std::optional<T>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
  }());
}

class Phone {
public:
  // `from`: the loopback address the phone connects from, so tests can play several hosts.
  Phone(base::Runtime& rt, std::uint16_t port, std::string from = "127.0.0.1")
      : rt_(rt), port_(port), from_(std::move(from)), stream_(rt.executor(), tls_) {}

  bool connect_tcp() {
    auto& socket = stream_.next_layer();
    boost::system::error_code failed;
    socket.open(tcp::v4(), failed);
    if (!failed) socket.bind(tcp::endpoint(asio::ip::make_address_v4(from_), 0), failed);
    if (failed) return false;
    return rt_.block_on([&]() -> asio::awaitable<bool> {
      auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_),
                                                asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    }());
  }

  bool connect() { return connect_tcp() && handshake(); }

  // False also when the server did not finish the handshake within the guard.
  bool handshake() {
    return rt_.block_on([&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, kGuard);
      auto r = co_await (stream_.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::use_awaitable));
      co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
    }());
  }

  bool send(const Envelope& envelope) {
    return rt_.block_on([&]() -> asio::awaitable<bool> { co_return bool(co_await proto::write_frame(stream_, envelope)); }());
  }

  // Raw bytes on the TLS stream.
  bool send_raw(std::vector<std::uint8_t> bytes) {
    return rt_.block_on([&]() -> asio::awaitable<bool> {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      (void)n;
      co_return !ec;
    }());
  }

  // The next frame; nothing once the server closed the connection (or the guard passed).
  std::optional<Envelope> read() {
    return rt_.block_on([&]() -> asio::awaitable<std::optional<Envelope>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, kGuard);
      auto r = co_await (proto::read_frame(stream_) || timer.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ADD_FAILURE() << "no frame and no close within the guard";
        co_return std::nullopt;
      }
      auto& frame = std::get<0>(r);
      if (!frame) co_return std::nullopt;
      co_return std::move(*frame);
    }());
  }

  // Whether the server closed the plain TCP connection (before any TLS).
  bool tcp_closed() {
    return rt_.block_on([&]() -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, kGuard);
      std::array<char, 64> buf{};
      auto r = co_await (stream_.next_layer().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::use_awaitable));
      co_return r.index() == 0 && std::get<0>(std::get<0>(r));
    }());
  }

private:
  base::Runtime& rt_;
  std::uint16_t port_;
  std::string from_;
  ssl::context tls_{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream_;
};

inline Envelope hello(std::string id, const Bytes& token, std::string name = "", std::string serial = "") {
  Envelope e;
  auto& h = *e.mutable_hello();
  h.set_protocol_version(1);
  h.set_device_id(std::move(id));
  h.set_auth_secret(std::string(token.begin(), token.end()));
  h.set_device_name(std::move(name));
  h.set_serial(std::move(serial));
  return e;
}

inline Envelope pair_request(std::string code, std::string id, std::string name = "", std::string serial = "") {
  Envelope e;
  auto& p = *e.mutable_pair_request();
  p.set_code(std::move(code));
  p.set_device_id(std::move(id));
  p.set_device_name(std::move(name));
  p.set_serial(std::move(serial));
  return e;
}

// Limits that a test waiting for something else never reaches, even on a loaded machine.
inline LinkLimits test_limits() {
  LinkLimits limits;
  limits.handshake = 10s;
  limits.first_message = 10s;
  limits.site_root = "https://example.test";
  return limits;
}

// For the tests of the first-message limit itself; the handshake still has room.
inline LinkLimits short_limits() {
  LinkLimits limits = test_limits();
  limits.first_message = 300ms;
  return limits;
}

class LinkFixture : public ::testing::Test {
protected:
  void start(LinkLimits limits = test_limits(), std::vector<LinkPhone> paired = {}) {
    auto started = rt.block_on(LinkServer::start(rt.executor(), test_identity(), 0, std::move(paired), std::move(limits)));
    ASSERT_TRUE(started) << started.error().display();
    server.emplace(std::move(*started));
    events = server->take_events();
  }

  std::optional<LinkEvent> next_event() { return recv_within<LinkEvent>(rt, events); }

  base::Runtime rt{2};
  std::optional<LinkServer> server;
  base::Receiver<LinkEvent> events;
};

}  // namespace phone_link::testing
