#include "adb_client/client.hpp"

#include "adb_client/wire.hpp"
#include "base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace adb_client {

namespace {
auto& log = base::log::target("adb_client");

std::string request_for_log(std::string_view request) {
  constexpr std::string_view pair = "host:pair:";
  if (!request.starts_with(pair)) return std::string(request);
  // The pairing code is a secret: it ends at the first ':' after the prefix, and its
  // length is hidden as well.
  const auto code_end = request.find(':', pair.size());
  std::string shown(pair);
  shown += "******";
  if (code_end != std::string_view::npos) shown += request.substr(code_end);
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
