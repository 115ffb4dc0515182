// libFuzzer target: names of wireless-debugging services ("adb-SERIAL-xxxxxx") as mDNS reports
// them, and the adb server's reply to a pairing request that carries one.
#include "discovery/mdns.hpp"
#include "discovery/pairing.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace mdns = discovery::mdns;

void require(bool holds) {
  if (!holds) std::abort();
}

// The serial is what lies between "adb-" and the last "-", both sides non-empty.
void instance(std::string_view name) {
  const auto serial = mdns::serial_from_instance(name);
  if (!serial) return;
  require(!serial->empty());
  require(name.starts_with("adb-" + *serial + "-"));
  const auto tail = name.substr(4 + serial->size() + 1);
  require(!tail.empty() && tail.find('-') == std::string_view::npos);
}

// A full name loses exactly its ".type" ending, and only that.
void full_name(std::string_view name, bool pairing) {
  const auto type = mdns::service_type(pairing ? mdns::ServiceKind::Pairing : mdns::ServiceKind::Connect);
  const auto event = mdns::convert(mdns::ServiceEvent{mdns::ServiceEvent::Removed{std::string(type), std::string(name)}});
  require(event.has_value());
  const auto* removed = std::get_if<mdns::MdnsEvent::Removed>(&event->value);
  require(removed && removed->pairing == pairing);
  require(removed->instance == name || removed->instance + "." + std::string(type) == name);
  instance(removed->instance);
}

void pair_reply(std::string_view reply) {
  const auto serial = discovery::pairing::serial_from_pair_reply(reply);
  if (serial) require(reply.find(*serial) != std::string_view::npos);
  const auto outcome = discovery::pairing::pair_outcome(std::string(reply));
  require(outcome.has_value() == reply.starts_with("Successfully paired"));
  if (outcome) require(outcome->serial == serial);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  instance(text);
  full_name(text, size % 2 == 0);
  pair_reply(text);
  return 0;
}
