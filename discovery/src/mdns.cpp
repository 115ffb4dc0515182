/*
 * Turns general service events into the MdnsEvents that pairing and supervision work with. forward
 * reads a stream, passes each event through convert and sends on what is left, until the stream
 * ends or a send fails. convert drops foreign service types and resolved services without an IPv4
 * address, and shortens full names to instance names, from which serial_from_instance can later
 * cut the serial.
 */
#include "discovery/mdns.hpp"

#include "base/overload.hpp"

#include <algorithm>

namespace discovery::mdns {

namespace {

std::optional<bool> pairing_of(std::string_view type) {
  if (type == CONNECT_SERVICE) return false;
  if (type == PAIRING_SERVICE) return true;
  return std::nullopt;
}

std::string instance_of(std::string_view fullname, std::string_view type) {
  // The size test comes first because the index would wrap below zero for a name no longer than
  // the type. The name "a.b" with type "b" gives "a"; one that does not match is returned whole.
  if (fullname.size() > type.size() && fullname.ends_with(type) && fullname[fullname.size() - type.size() - 1] == '.')
    return std::string(fullname.substr(0, fullname.size() - type.size() - 1));
  return std::string(fullname);
}

}  // namespace

std::string_view service_type(ServiceKind kind) {
  return kind == ServiceKind::Connect ? CONNECT_SERVICE : PAIRING_SERVICE;
}

std::optional<MdnsEvent> convert(const ServiceEvent& event) {
  return std::visit(
      base::Overload{
          [](const ServiceEvent::Resolved& e) -> std::optional<MdnsEvent> {
            auto pairing = pairing_of(e.type);
            if (!pairing) return std::nullopt;
            // Taking the numerically lowest address makes the result independent of the list's
            // order: of two addresses with to_uint values 5 and 9, 5 is taken wherever it stands.
            std::optional<asio::ip::address_v4> lowest;
            for (const auto& a : e.addresses) {
              if (!a.is_v4()) continue;
              if (!lowest || a.to_v4().to_uint() < lowest->to_uint()) lowest = a.to_v4();
            }
            if (!lowest) return std::nullopt;
            return MdnsEvent{MdnsEvent::Resolved{instance_of(e.fullname, e.type), tcp::endpoint(*lowest, e.port), *pairing}};
          },
          [](const ServiceEvent::Removed& e) -> std::optional<MdnsEvent> {
            auto pairing = pairing_of(e.type);
            if (!pairing) return std::nullopt;
            return MdnsEvent{MdnsEvent::Removed{instance_of(e.fullname, e.type), *pairing}};
          },
          [](const ServiceEvent::DaemonGone&) -> std::optional<MdnsEvent> { return MdnsEvent{MdnsEvent::DaemonGone{}}; },
          [](const ServiceEvent::DaemonBack&) -> std::optional<MdnsEvent> { return MdnsEvent{MdnsEvent::DaemonBack{}}; },
          [](const auto&) -> std::optional<MdnsEvent> { return std::nullopt; },
      },
      event.value);
}

std::optional<std::string> serial_from_instance(std::string_view instance) {
  if (!instance.starts_with("adb-")) return std::nullopt;
  auto rest = instance.substr(4);
  // The last dash ends the serial, so a serial may hold dashes itself: "adb-AB-12-xyz" gives
  // "AB-12". Nothing before or after that dash, as in "adb--x" or "adb-AB-", means no serial.
  auto dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(0, dash));
}

asio::awaitable<void> forward(ServiceStream stream, EventSender tx) {
  while (auto event = co_await stream.recv()) {
    auto converted = convert(*event);
    if (converted && !co_await tx.send(std::move(*converted))) co_return;
  }
}

}  // namespace discovery::mdns
