/*
 * Listens for mDNS announcements of one service kind for a set time and tells which of the phones
 * found adb does not list yet. scan passes each event to collect_endpoint, which keeps the list
 * current while the time runs. is_unconnected then compares one endpoint with the adb device list.
 */
#include "scan.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarnquill::main {

namespace asio = boost::asio;

// Resolved and removed events both drop the entry with the same instance first, so an instance
// appears once at most. With A and B listed, removing A leaves B. Other events change nothing; the
// compile-time test keeps their types from needing an instance field.
void collect_endpoint(std::vector<Endpoint>& endpoints, const discovery::mdns::MdnsEvent& event) {
  std::visit(
      [&](const auto& e) {
        using Event = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<Event, Endpoint> || std::is_same_v<Event, discovery::mdns::MdnsEvent::Removed>) {
          std::erase_if(endpoints, [&](const Endpoint& known) { return known.instance == e.instance; });
          if constexpr (std::is_same_v<Event, Endpoint>) endpoints.push_back(e);
        }
      },
      event.value);
}

// Only a failure to start the daemon or the browse is an error; time running out is the normal
// end, and the list may then be empty.
asio::awaitable<base::Result<std::vector<Endpoint>, discovery::mdns::MdnsError>> scan(discovery::mdns::ServiceKind kind,
                                                                           std::chrono::milliseconds duration) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto handle = discovery::mdns::new_daemon();
  if (!handle) co_return base::unexpected(std::move(handle).error());
  const discovery::mdns::ServiceKind kinds[] = {kind};
  auto events = discovery::mdns::browse(executor, *handle, kinds);
  if (!events) co_return base::unexpected(std::move(events).error());
  std::vector<Endpoint> endpoints;
  asio::steady_timer deadline(executor, duration);
  auto collect = [&]() -> asio::awaitable<void> {
    while (auto event = co_await events->recv()) collect_endpoint(endpoints, *event);
  };
  // Whichever side finishes first cancels the other, so a closed event channel ends the scan
  // before the deadline. Both sides have ended before this resumes, so the references collect
  // holds into this frame stay valid.
  co_await (collect() || deadline.async_wait(asio::use_awaitable));
  co_return endpoints;
}

// A phone can be listed under its address or, when adb connected it through mDNS, under a serial
// that starts with the instance name and goes on with the service type. Hence the prefix test
// beside the exact one.
bool is_unconnected(const std::vector<adb_client::AdbDevice>& devices, const Endpoint& endpoint) {
  auto address = adb_client::format_endpoint(endpoint.addr);
  return std::none_of(devices.begin(), devices.end(), [&](const adb_client::AdbDevice& d) {
    return d.serial == address || d.serial.starts_with(endpoint.instance);
  });
}

}  // namespace tarnquill::main
