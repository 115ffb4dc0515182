/*
 * Decides, without doing any I/O, which phones need connecting and what state the known ones are
 * in. The run loop feeds in mDNS events, device lists and changes of the known set; plan compares
 * them and returns steps, and record_attempt takes back the result of a connect. State about a
 * phone is keyed by its serial, and DeviceMatcher ties adb's device names to that.
 */
#include "discovery/supervisor.hpp"

#include <algorithm>

namespace discovery::supervisor {

using adb_client::AdbDevice;
using adb_client::Transport;

namespace {

std::string text_of(const tcp::endpoint& addr) { return adb_client::format_endpoint(addr); }

}  // namespace

// adb may list a phone by its serial, by address or by mDNS name. For the last, the part before
// the first dot is the instance, so "adb-AB12-xyz.rest" matches serial "AB12".
bool DeviceMatcher::matches(const AdbDevice& device) const {
  if (device.serial == serial) return true;
  if (std::find(addrs.begin(), addrs.end(), device.serial) != addrs.end()) return true;
  if (device.transport() != Transport::Mdns) return false;
  auto instance = std::string_view(device.serial).substr(0, device.serial.find('.'));
  return discovery::mdns::serial_from_instance(instance) == serial;
}

Supervisor Supervisor::from_known(std::span<const std::string> serials) {
  Supervisor s;
  s.known_.insert(serials.begin(), serials.end());
  return s;
}

void Supervisor::add_known(const std::string& serial) { known_.insert(serial); }

// The endpoint stays, so a phone added again can be planned without a new announcement.
void Supervisor::remove_known(const std::string& serial) {
  known_.erase(serial);
  backoff_.erase(serial);
}

void Supervisor::on_mdns_event(const discovery::mdns::MdnsEvent& event) {
  std::visit(
      [this](const auto& e) {
        using Event = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<Event, discovery::mdns::MdnsEvent::Resolved> ||
                      std::is_same_v<Event, discovery::mdns::MdnsEvent::Removed>) {
          if (e.pairing) return;
          auto serial = discovery::mdns::serial_from_instance(e.instance);
          if (!serial) return;
          // Endpoints of phones outside the known set are stored too, ready for a later add_known.
          if constexpr (std::is_same_v<Event, discovery::mdns::MdnsEvent::Resolved>)
            endpoints_[*serial] = e.addr;
          else
            endpoints_.erase(*serial);
        }
      },
      event.value);
}

void Supervisor::set_devices(std::vector<AdbDevice> devices) { device_list_ = std::move(devices); }

void Supervisor::record_attempt(const std::string& serial, const tcp::endpoint& addr, bool success,
                                Clock::time_point now) {
  in_flight_.erase(serial);
  if (success) {
    connected_[serial] = addr;
    backoff_.erase(serial);
    return;
  }
  // Failures in a row double the wait: FIRST_DELAY, twice that, four times, up to MAX_DELAY. A
  // success clears the entry, so the next failure starts over.
  auto previous = backoff_.find(serial);
  auto delay = previous == backoff_.end() ? FIRST_DELAY : std::min(previous->second.delay * 2, MAX_DELAY);
  backoff_[serial] = Backoff{delay, now + delay};
}

// Holds both the advertised address and the last one connected to, because after a phone changes
// its port adb can still list it under the old one.
DeviceMatcher Supervisor::device_matcher(const std::string& serial) const {
  DeviceMatcher m{serial, {}};
  if (auto e = endpoints_.find(serial); e != endpoints_.end()) m.addrs.push_back(text_of(e->second));
  if (auto c = connected_.find(serial); c != connected_.end()) m.addrs.push_back(text_of(c->second));
  return m;
}

bool Supervisor::online(const DeviceMatcher& matcher) const {
  return std::any_of(device_list_.begin(), device_list_.end(),
                     [&](const AdbDevice& d) { return d.is_online() && matcher.matches(d); });
}

// True for an empty known set.
bool Supervisor::all_online() const {
  return std::all_of(known_.begin(), known_.end(), [this](const std::string& serial) {
    return std::holds_alternative<ReconnectStatus::Online>(status(serial).value);
  });
}

// An online device wins over everything else, whatever its place in the list; an attempt in flight
// comes next, and after that the first matching entry.
ReconnectStatus Supervisor::status(const std::string& serial) const {
  auto matcher = device_matcher(serial);
  const AdbDevice* first = nullptr;
  for (const auto& d : device_list_) {
    if (!matcher.matches(d)) continue;
    if (d.is_online()) return {ReconnectStatus::Online{d.transport()}};
    if (!first) first = &d;
  }
  if (in_flight_.contains(serial)) return {ReconnectStatus::Connecting{}};
  bool advertised = endpoints_.contains(serial);
  if (first) {
    // plan will try an advertised phone again, so an offline entry is shown as Connecting rather
    // than as adb's state.
    if (first->state.is<adb_client::DeviceState::Offline>() && advertised) return {ReconnectStatus::Connecting{}};
    return {ReconnectStatus::Adb{first->state}};
  }
  if (advertised) return {ReconnectStatus::Connecting{}};
  return {ReconnectStatus::Unseen{}};
}

StatusMap Supervisor::snapshot() const {
  StatusMap map;
  for (const auto& serial : known_) map.emplace(serial, status(serial));
  return map;
}

// Marks the phones it plans to connect as in flight, so the caller has to answer each Connect step
// with record_attempt; until then the phone is skipped.
std::vector<PlanStep> Supervisor::plan(Clock::time_point now) {
  std::vector<PlanStep> steps;
  // std::set orders std::string byte-wise, shorter first on a common prefix.
  for (const auto& serial : known_) {
    if (online(device_matcher(serial))) continue;
    if (in_flight_.contains(serial)) continue;
    auto advertised = endpoints_.find(serial);
    if (advertised == endpoints_.end()) continue;
    const tcp::endpoint& a = advertised->second;
    // The old address is dropped if adb still lists it. This comes ahead of the backoff test, so a
    // stale transport goes even while the connect has to wait.
    if (auto c = connected_.find(serial); c != connected_.end() && c->second != a) {
      auto old = text_of(c->second);
      if (std::any_of(device_list_.begin(), device_list_.end(), [&](const AdbDevice& d) { return d.serial == old; }))
        steps.push_back({PlanStep::DropStale{c->second}});
    }
    if (auto b = backoff_.find(serial); b != backoff_.end() && now < b->second.next_attempt) continue;
    steps.push_back({PlanStep::Connect{serial, a}});
  }
  for (const auto& step : steps)
    if (auto* c = std::get_if<PlanStep::Connect>(&step.value)) in_flight_.insert(c->serial);
  return steps;
}

bool Supervisor::publish(StatusSender& sender, const Supervisor& supervisor) {
  return sender.send_if_changed(supervisor.snapshot());
}

bool is_connect_service(const adb_client::MdnsService& service) {
  // The type comes without its domain, whereas CONNECT_SERVICE includes it.
  return service.service_type + ".local." == discovery::mdns::CONNECT_SERVICE;
}

bool connect_succeeded(adb_client::ConnectOutcome outcome, const DeviceMatcher& matcher,
                       const std::vector<AdbDevice>& fresh_listing) {
  if (outcome == adb_client::ConnectOutcome::Connected) return true;
  return std::any_of(fresh_listing.begin(), fresh_listing.end(),
                     [&](const AdbDevice& d) { return d.is_online() && matcher.matches(d); });
}

}  // namespace discovery::supervisor
