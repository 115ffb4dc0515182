/*
 * Implements the requests that concern the server as a whole: listing and tracking devices,
 * listing mDNS services, connecting, disconnecting and pairing. Apart from tracking, each is one
 * query() on its own connection, whose text reply is then parsed, judged or dropped. Tracking
 * keeps its connection open and hands it to a task, which parses each list and passes it on
 * through a bounded channel.
 */
#include "adb_client/client.hpp"

#include "adb_client/wire.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace adb_client {

namespace {

auto& log = base::log::target("adb_client");

// Reads lists until the server's stream ends or the receiver goes away; the receiver owns
// this task and aborts it, the read included: an idle server would otherwise keep the
// connection open until its next change.
asio::awaitable<void> track(tcp::socket conn, base::Sender<std::vector<AdbDevice>> lists) {
  for (;;) {
    auto text = co_await wire::read_length_prefixed(conn);
    if (!text) {
      // Aborted: the receiver is gone, and nobody is told.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      // An ordinary end of the stream and a real fault both arrive here as an error; the reader of
      // the lists is told neither, and the cause is found in this log line alone.
      TQ_DEBUG(log, fmt::format("track-devices ended: {}", text.error().display()));
      conn.close();
      co_return;
    }
    auto list = devices::parse_devices(*text);
    // A full channel holds the task here. A false result means that nobody receives any more;
    // returning then destroys the socket too.
    if (!co_await lists.send(std::move(list))) co_return;
  }
}

}  // namespace

asio::awaitable<AdbResult<std::vector<AdbDevice>>> AdbClient::devices() const {
  auto reply = co_await query("host:devices-l");
  if (!reply) co_return base::unexpected(std::move(reply).error());
  co_return devices::parse_devices(*reply);
}

asio::awaitable<AdbResult<DeviceListReceiver>> AdbClient::track_devices() const {
  // request() and not query(), since the connection must outlive the first reply: further lists
  // arrive on it.
  auto conn = co_await request("host:track-devices-l");
  if (!conn) co_return base::unexpected(std::move(conn).error());
  const auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = base::channel<std::vector<AdbDevice>>(executor, DeviceListReceiver::kCapacity);
  // The task takes the socket and the sender by value, so it refers to nothing in this coroutine's
  // frame, which is gone once the receiver is returned.
  rx.own(base::Task<void>::spawn(executor, track(std::move(*conn), std::move(tx))));
  co_return DeviceListReceiver(std::move(rx));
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
  // The code must stay in front of the target: request_for_log() in client.cpp finds the target
  // from the end and masks what comes before it.
  auto reply = co_await query(fmt::format("host:pair:{}:{}", code, target));
  if (!reply) co_return reply;
  // OKAY alone does not mean paired. A refusal can come as an ordinary reply, and its text then
  // becomes the error message.
  if (!reply->starts_with("Successfully paired")) co_return base::unexpected(AdbError::failed(std::move(*reply)));
  co_return reply;
}

}  // namespace adb_client
