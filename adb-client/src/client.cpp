#include "adb_client/client.hpp"

#include "adb_client/wire.hpp"
#include "base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace adb_client {

namespace {
auto& log = base::log::target("adb_client");

// The pairing code is a secret, its length too. The request is "host:pair:CODE:HOST:PORT" and
// the code may itself hold ':', so the target is found from the end: the port after the last
// ':', and before it the host, an IPv6 one in square brackets. Everything before is masked.
std::string request_for_log(std::string_view request) {
  constexpr std::string_view pair = "host:pair:";
  if (!request.starts_with(pair)) return std::string(request);
  const std::string_view rest = request.substr(pair.size());
  std::size_t target = std::string_view::npos;
  if (const auto port = rest.rfind(':'); port != std::string_view::npos && port > 0) {
    if (rest[port - 1] == ']') {
      const auto open = rest.rfind('[', port - 1);
      if (open != std::string_view::npos && open > 0 && rest[open - 1] == ':') target = open;
    } else if (const auto host = rest.rfind(':', port - 1); host != std::string_view::npos) {
      target = host + 1;
    }
  }
  std::string shown(pair);
  shown += "******";
  if (target != std::string_view::npos) {
    shown += ':';
    shown += rest.substr(target);
  }
  return shown;
}

}  // namespace

AdbClient::AdbClient() : server_(asio::ip::make_address_v4("127.0.0.1"), 5037) {}

AdbClient::AdbClient(tcp::endpoint server) : server_(std::move(server)) {}

asio::awaitable<AdbResult<tcp::socket>> AdbClient::connect() const {
  tcp::socket conn(co_await asio::this_coro::executor);
  auto [ec] = co_await conn.async_connect(server_, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::unexpected(AdbError(AdbError::ServerUnavailable{server_, ec}));
  co_return std::move(conn);
}

asio::awaitable<AdbResult<tcp::socket>> AdbClient::request(std::string_view request) const {
  TQ_TRACE(log, "adb request", base::log::kv("request", request_for_log(request)));
  auto conn = co_await connect();
  if (!conn) co_return conn;
  if (auto sent = co_await wire::send_request(*conn, request); !sent) co_return base::unexpected(std::move(sent).error());
  if (auto status = co_await wire::read_status(*conn); !status) co_return base::unexpected(std::move(status).error());
  co_return conn;
}

asio::awaitable<AdbResult<std::string>> AdbClient::query(std::string_view request) const {
  auto conn = co_await this->request(request);
  if (!conn) co_return base::unexpected(std::move(conn).error());
  co_return co_await wire::read_length_prefixed(*conn);
}

}  // namespace adb_client
