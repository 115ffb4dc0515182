#include "adb_client/client.hpp"

#include "adb_client/wire.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace adb_client {

namespace {

auto& log = base::log::target("adb_client");
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Lists = DeviceListReceiver::Lists;
using Stop = DeviceListReceiver::Stop;

// Hands one message to the receiver, waiting while the channel is full; false once the
// receiver is gone.
asio::awaitable<bool> deliver(Lists& lists, Stop& stop, boost::system::error_code ec, std::vector<AdbDevice> list) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (lists.async_send(ec, std::move(list), use_tuple) || stop.async_receive(use_tuple));
  co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

// Reads lists until the server's stream ends or the receiver goes away. The read, too,
// gives way to the receiver leaving: an idle server would otherwise keep the connection
// open until its next change.
asio::awaitable<void> track(tcp::socket conn, std::shared_ptr<Lists> lists, std::shared_ptr<Stop> stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto read = co_await (wire::read_length_prefixed(conn) || stop->async_receive(use_tuple));
    if (read.index() == 1) co_return;
    auto& text = std::get<0>(read);
    if (!text) {
      TQ_DEBUG(log, fmt::format("track-devices ended: {}", text.error().display()));
      conn.close();
      co_await deliver(*lists, *stop, asio::error::eof, {});
      co_return;
    }
    if (!co_await deliver(*lists, *stop, {}, devices::parse_devices(*text))) co_return;
  }
}

}  // namespace

DeviceListReceiver::DeviceListReceiver(std::shared_ptr<Lists> lists, std::shared_ptr<Stop> stop)
    : lists_(std::move(lists)), stop_(std::move(stop)) {}

DeviceListReceiver& DeviceListReceiver::operator=(DeviceListReceiver&& other) noexcept {
  if (this != &other) {
    release();
    lists_ = std::move(other.lists_);
    stop_ = std::move(other.stop_);
    ended_ = other.ended_;
  }
  return *this;
}

DeviceListReceiver::~DeviceListReceiver() { release(); }

void DeviceListReceiver::release() {
  if (stop_) stop_->close();
  stop_.reset();
  lists_.reset();
}

asio::awaitable<std::optional<std::vector<AdbDevice>>> DeviceListReceiver::receive() {
  if (ended_ || !lists_) co_return std::nullopt;
  auto [ec, list] = co_await lists_->async_receive(use_tuple);
  if (ec) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(list);
}

asio::awaitable<AdbResult<std::vector<AdbDevice>>> AdbClient::devices() const {
  auto reply = co_await query("host:devices-l");
  if (!reply) co_return base::unexpected(std::move(reply).error());
  co_return devices::parse_devices(*reply);
}

asio::awaitable<AdbResult<DeviceListReceiver>> AdbClient::track_devices() const {
  auto conn = co_await request("host:track-devices-l");
  if (!conn) co_return base::unexpected(std::move(conn).error());
  const auto executor = co_await asio::this_coro::executor;
  auto lists = std::make_shared<Lists>(executor, DeviceListReceiver::kCapacity);
  auto stop = std::make_shared<Stop>(executor, 0);
  asio::co_spawn(base::fresh_strand(executor), track(std::move(*conn), lists, stop), asio::detached);
  co_return DeviceListReceiver(std::move(lists), std::move(stop));
}

asio::awaitable<AdbResult<std::vector<MdnsService>>> AdbClient::mdns_services() const {
  auto reply = co_await query("host:mdns:services");
  if (!reply) co_return base::unexpected(std::move(reply).error());
  co_return devices::parse_mdns_services(*reply);
}

asio::awaitable<AdbResult<ConnectOutcome>> AdbClient::connect_device(std::string_view target) const {
  auto reply = co_await query(fmt::format("host:connect:{}", target));
  if (!reply) co_return base::unexpected(std::move(reply).error());
  co_return parse_connect_reply(*reply);
}

asio::awaitable<AdbResult<void>> AdbClient::disconnect_device(std::string_view target) const {
  auto reply = co_await query(fmt::format("host:disconnect:{}", target));
  if (!reply) co_return base::unexpected(std::move(reply).error());
  co_return AdbResult<void>{};
}

asio::awaitable<AdbResult<std::string>> AdbClient::pair(std::string_view target, std::string_view code) const {
  auto reply = co_await query(fmt::format("host:pair:{}:{}", code, target));
  if (!reply) co_return reply;
  if (!reply->starts_with("Successfully paired")) co_return base::unexpected(AdbError::failed(std::move(*reply)));
  co_return reply;
}

}  // namespace adb_client
