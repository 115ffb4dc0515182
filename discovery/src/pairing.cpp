/*
 * Holds the parts the pairing flows are put together from: waiting for a phone's pairing service,
 * checking a typed code, reading adb's reply and wording the errors. Both public waits go through
 * wait_for and differ in the test they pass it. pair_outcome decides from the reply text whether
 * pairing worked and gets the serial through serial_from_pair_reply, which leaves the cutting to
 * serial_from_instance.
 */
#include "discovery/pairing.hpp"

#include "base/overload.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discovery::pairing {

namespace {

// The first resolved pairing service that `accept` takes; every other event is skipped.
template <class Accept>
asio::awaitable<PairingResult<discovery::mdns::MdnsEvent::Resolved>> wait_for(discovery::mdns::EventReceiver& events, Accept accept) {
  // An empty result means the channel has closed, which becomes MdnsClosed. Events skipped on the
  // way are consumed and not put back.
  while (auto event = co_await events.recv()) {
    auto* resolved = std::get_if<discovery::mdns::MdnsEvent::Resolved>(&event->value);
    if (resolved && resolved->pairing && accept(*resolved)) co_return std::move(*resolved);
  }
  co_return base::unexpected(PairingError(PairingError::MdnsClosed{}));
}

}  // namespace

std::string PairingError::display() const {
  return std::visit(base::Overload{
                        [](const Timeout&) -> std::string {
                          return "timed out waiting for the phone (QR code scanned / pairing dialog open?)";
                        },
                        [](const BadCode&) -> std::string { return "the pairing code is 6 digits"; },
                        [](const MdnsClosed&) -> std::string { return "mDNS browser stopped"; },
                        [](const Adb& e) { return e.error.display(); },
                    },
                    variant());
}

std::vector<std::string> PairingError::causes() const {
  return std::visit(base::Overload{
                        [](const Adb& e) { return e.error.causes(); },
                        [](const auto&) { return std::vector<std::string>{}; },
                    },
                    variant());
}

// Compares with '0' to '9' directly, so the locale plays no part. "012345" passes, "12345" and "12
// 456" do not.
bool is_valid_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

// For a reply ending in "[guid=adb-AB12-xyz]" the part between the mark and the next ']' is
// "adb-AB12-xyz", which gives "AB12". A missing mark or bracket gives nothing.
std::optional<std::string> serial_from_pair_reply(std::string_view reply) {
  constexpr std::string_view MARK = "[guid=";
  auto start = reply.find(MARK);
  if (start == std::string_view::npos) return std::nullopt;
  start += MARK.size();
  auto end = reply.find(']', start);
  if (end == std::string_view::npos) return std::nullopt;
  return discovery::mdns::serial_from_instance(reply.substr(start, end - start));
}

adb_client::AdbResult<PairOutcome> pair_outcome(std::string reply) {
  if (!reply.starts_with("Successfully paired")) return base::unexpected(adb_client::AdbError::failed(std::move(reply)));
  // Read before the reply is moved into the outcome. A reply without a serial still counts as a
  // success.
  auto serial = serial_from_pair_reply(reply);
  return PairOutcome{std::move(reply), std::move(serial), {}};
}

asio::awaitable<PairingResult<discovery::mdns::MdnsEvent::Resolved>> wait_for_qr_service(discovery::mdns::EventReceiver& events,
                                                                             std::string_view service_name) {
  // The coroutine keeps its own copy, so the caller's view has to last until the coroutine first
  // runs, not for the whole wait.
  std::string name(service_name);
  co_return co_await wait_for(events, [&name](const discovery::mdns::MdnsEvent::Resolved& e) { return e.instance == name; });
}

asio::awaitable<PairingResult<discovery::mdns::MdnsEvent::Resolved>> wait_for_pairing_service(discovery::mdns::EventReceiver& events) {
  co_return co_await wait_for(events, [](const discovery::mdns::MdnsEvent::Resolved&) { return true; });
}

}  // namespace discovery::pairing
