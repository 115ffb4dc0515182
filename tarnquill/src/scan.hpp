#pragma once
// The timed collection of advertised wireless-debugging endpoints, shared by `devices`,
// `connect` and the end of `pair`.
#include "adb_client/devices.hpp"
#include "base/result.hpp"
#include "discovery/mdns.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::main {

using Endpoint = discovery::mdns::MdnsEvent::Resolved;

// One event into the list: a phone resolved again moves to the end with its latest address.
void collect_endpoint(std::vector<Endpoint>& endpoints, const discovery::mdns::MdnsEvent& event);

boost::asio::awaitable<base::Result<std::vector<Endpoint>, discovery::mdns::MdnsError>> scan(discovery::mdns::ServiceKind kind,
                                                                                  std::chrono::milliseconds duration);

// No listed device, in any state, is this endpoint's phone.
bool is_unconnected(const std::vector<adb_client::AdbDevice>& devices, const Endpoint& endpoint);

}  // namespace tarnquill::main
