#include "core/bootstrap.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "proto/frame.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace core::bootstrap {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

auto& phone_log = base::log::target("phone");

constexpr auto kProbeLimit = std::chrono::milliseconds(500);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<std::optional<std::string>> ping_server(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  proto::Envelope ping;
  ping.mutable_ping()->set_nonce(PROBE_NONCE);
  if (!co_await proto::write_frame(socket, ping)) co_return std::nullopt;
  std::optional<std::string> version;
  while (true) {
    auto frame = co_await proto::read_frame(socket);
    if (!frame || !*frame) co_return std::nullopt;
    const auto& envelope = **frame;
    if (envelope.has_hello()) {
      version = envelope.hello().component_version();
    } else if (envelope.has_pong() && envelope.pong().nonce() == PROBE_NONCE) {
      co_return version;
    }
  }
}

asio::awaitable<std::optional<std::string>> probe_server(std::uint16_t port) {
  auto outcome = co_await (ping_server(port) || sleep_for(kProbeLimit));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

asio::awaitable<void> watch_server_output(tcp::socket stream) {
  std::string buffer;
  while (true) {
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    std::string_view line;
    if (!ec) {
      line = std::string_view(buffer).substr(0, n - 1);
    } else if (ec == asio::error::eof && !buffer.empty()) {
      line = buffer;
      n = buffer.size();
    } else if (ec == asio::error::operation_aborted) {
      co_return;
    } else {
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!base::is_valid_utf8(line)) break;
    TQ_INFO(phone_log, line);
    buffer.erase(0, n);
    if (ec) break;
  }
  TQ_INFO(phone_log, "server exited");
}

}  // namespace core::bootstrap
