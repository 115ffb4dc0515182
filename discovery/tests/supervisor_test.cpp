/*
 * Drives the supervisor's decision logic directly, without sockets, timers or a running task. A
 * test feeds in mDNS events and device listings, asks for a plan at a given time and reports how
 * each attempt went. Planning changes state: a planned connect counts as in flight until its
 * result is recorded, so the order of these calls matters. Status, back-off and published maps are
 * read back in between. The helpers at the top build the inputs and the expected steps.
 */
#include "discovery/supervisor.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using adb_client::AdbDevice;
using adb_client::DeviceState;
using adb_client::Transport;
using discovery::mdns::MdnsEvent;
using discovery::supervisor::Clock;
using discovery::supervisor::PlanStep;
using discovery::supervisor::ReconnectStatus;
using discovery::supervisor::Supervisor;
namespace ip = boost::asio::ip;

ip::tcp::endpoint ep(const char* host, unsigned short port) { return {ip::make_address(host), port}; }

// The result is dereferenced without a check, so the line has to be one that parses.
AdbDevice device(const std::string& line) { return *adb_client::devices::parse_device_line(line); }

MdnsEvent resolved(const std::string& instance, ip::tcp::endpoint addr, bool pairing = false) {
  return MdnsEvent{MdnsEvent::Resolved{instance, addr, pairing}};
}

// An arbitrary fixed start. Time is passed in as an argument, so minutes of back-off go by without
// any sleeping.
const Clock::time_point T0 = Clock::time_point{} + 1000s;

Supervisor known(std::initializer_list<std::string> serials) {
  std::vector<std::string> list(serials);
  return Supervisor::from_known(list);
}

// Whole steps are built here so that the tests can compare plans by value, including their order.
PlanStep connect(const std::string& serial, ip::tcp::endpoint addr) { return {PlanStep::Connect{serial, addr}}; }
PlanStep drop(ip::tcp::endpoint addr) { return {PlanStep::DropStale{addr}}; }

TEST(Supervisor, WithNoKnownPhonesEverythingIsOnlineAndNothingIsPlanned) {
  auto s = known({});
  s.on_mdns_event(resolved("adb-R5C-x1", ep("192.0.2.5", 40001)));
  // With no serials known, "all online" holds trivially, even though a phone is being advertised.
  EXPECT_TRUE(s.all_online());
  EXPECT_TRUE(s.plan(T0).empty());
  EXPECT_TRUE(s.snapshot().empty());
}

struct StatusCase {
  // Also becomes part of the gtest name, so it must be unique and contain letters, digits or
  // underscores.
  std::string name;
  std::vector<std::string> listing;
  bool advertised;
  // The status expected before planning; planning a connect changes it.
  ReconnectStatus status;
  bool connect_planned;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class Status : public testing::TestWithParam<StatusCase> {};

TEST_P(Status, FollowsTheListingAndTheAdvertisement) {
  const auto& c = GetParam();
  auto s = known({"R5C"});
  if (c.advertised) s.on_mdns_event(resolved("adb-R5C-x1", ep("192.0.2.5", 40001)));
  std::vector<AdbDevice> devices;
  for (const auto& line : c.listing) devices.push_back(device(line));
  s.set_devices(devices);
  // Read before plan(), which puts the connect in flight. From then on the status is Connecting,
  // even for the unauthorized phone whose status here is still its adb state.
  EXPECT_EQ(s.status("R5C"), c.status);
  auto steps = s.plan(T0);
  EXPECT_EQ(steps.size(), c.connect_planned ? 1u : 0u);
  if (c.connect_planned) {
    EXPECT_EQ(steps[0], connect("R5C", ep("192.0.2.5", 40001)));
    EXPECT_EQ(s.status("R5C"), ReconnectStatus{ReconnectStatus::Connecting{}});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Status,
    testing::Values(
        StatusCase{"NeitherListedNorAdvertised", {}, false, {ReconnectStatus::Unseen{}}, false},
        StatusCase{"AdvertisedNotListed", {}, true, {ReconnectStatus::Connecting{}}, true},
        StatusCase{"ListedOfflineAndAdvertised", {"192.0.2.5:40001 offline"}, true, {ReconnectStatus::Connecting{}}, true},
        StatusCase{"ListedOfflineNotAdvertised", {"R5C offline"}, false, {ReconnectStatus::Adb{{DeviceState::Offline{}}}}, false},
        StatusCase{"UnauthorizedKeepsBeingPlanned", {"192.0.2.5:40001 unauthorized"}, true,
                   {ReconnectStatus::Adb{{DeviceState::Unauthorized{}}}}, true},
        StatusCase{"NoPermissionsCarriesItsText", {"R5C no permissions (user in plugdev) usb:1-1"}, false,
                   {ReconnectStatus::Adb{{DeviceState::NoPermissions{"(user in plugdev)"}}}}, false},
        StatusCase{"ConnectedByAdbThroughMdns", {"adb-R5C-x1._adb-tls-connect._tcp device"}, true,
                   {ReconnectStatus::Online{Transport::Mdns}}, false},
        StatusCase{"OnlineAtTheAdvertisedAddress", {"192.0.2.5:40001 device"}, true,
                   {ReconnectStatus::Online{Transport::Tcp}}, false},
        StatusCase{"OnlineOverUsb", {"R5C device usb:1-1"}, false, {ReconnectStatus::Online{Transport::Usb}}, false},
        StatusCase{"FirstOnlineOfSeveral", {"R5C offline", "adb-R5C-y2._adb-tls-connect._tcp device", "R5C device usb:1"},
                   true, {ReconnectStatus::Online{Transport::Mdns}}, false},
        StatusCase{"OtherPhoneOnline", {"adb-R5CX-x1._adb-tls-connect._tcp device", "192.0.2.6:40001 device"}, true,
                   {ReconnectStatus::Connecting{}}, true}),
    [](const auto& info) { return info.param.name; });

TEST(Supervisor, BacksOffAfterEachFailureUpToAMinute) {
  auto s = known({"R5C"});
  auto addr = ep("192.0.2.5", 40001);
  s.on_mdns_event(resolved("adb-R5C-x1", addr));
  auto now = T0;
  // The delay doubles from 1 s, and after 32 s it is capped at 60 s instead of reaching 64 s.
  for (auto delay : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}) {
    ASSERT_EQ(s.plan(now), std::vector{connect("R5C", addr)});
    // The connect planned a line earlier has no result yet, so planning again at the same moment
    // must not repeat it.
    EXPECT_TRUE(s.plan(now).empty()) << "in flight";
    s.record_attempt("R5C", addr, false, now);
    EXPECT_EQ(s.backoff().at("R5C"), (discovery::supervisor::Backoff{delay, now + delay}));
    // One millisecond early there is no attempt. The next round plans at exactly now + delay,
    // where the connect is due.
    EXPECT_TRUE(s.plan(now + delay - 1ms).empty());
    now += delay;
  }
  ASSERT_EQ(s.plan(now), std::vector{connect("R5C", addr)});
  s.record_attempt("R5C", addr, true, now);
  EXPECT_FALSE(s.backoff().contains("R5C"));
  EXPECT_EQ(s.connected().at("R5C"), addr);
  EXPECT_TRUE(s.in_flight().empty());
  // The listing was not updated after the success, so the phone does not count as online and is
  // planned again at once. This failure starts from 1 s because the success removed the back-off
  // entry.
  ASSERT_EQ(s.plan(now), std::vector{connect("R5C", addr)});
  s.record_attempt("R5C", addr, false, now);
  EXPECT_EQ(s.backoff().at("R5C").delay, Clock::duration(1s)) << "a success restarts the series";
}

TEST(Supervisor, DropsTheOldTransportBeforeConnectingToANewPort) {
  auto s = known({"R5C"});
  auto old_addr = ep("192.0.2.5", 40001), new_addr = ep("192.0.2.5", 40777);
  s.on_mdns_event(resolved("adb-R5C-x1", old_addr));
  s.plan(T0);
  // A recorded success stores the address as connected. That is how a later plan knows which
  // transport is stale once the phone advertises another port.
  s.record_attempt("R5C", old_addr, true, T0);
  s.on_mdns_event(resolved("adb-R5C-x1", new_addr));
  s.set_devices({device("192.0.2.5:40001 offline")});
  // The drop has to stand before the connect, in the same plan.
  EXPECT_EQ(s.plan(T0), (std::vector{drop(old_addr), connect("R5C", new_addr)}));
  s.record_attempt("R5C", new_addr, false, T0);
  // The failed connect holds back the next one until T0 + 1 s, so at 500 ms the drop stands alone.
  // It is planned again because the old address is still listed.
  EXPECT_EQ(s.plan(T0 + 500ms), std::vector{drop(old_addr)}) << "the drop ignores the back-off";
  s.set_devices({});
  // The old transport has left the listing, and the back-off ends at exactly this moment.
  EXPECT_EQ(s.plan(T0 + 1s), std::vector{connect("R5C", new_addr)}) << "nothing listed to drop";
}

TEST(Supervisor, PlansInByteOrderOfSerials) {
  // "a" is given twice but counts once, so the snapshot below has four entries. In byte order
  // capitals come first, and "a" sorts before "ab".
  auto s = known({"b", "a", "B", "ab", "a"});
  unsigned short port = 40000;
  for (auto serial : {"b", "a", "B", "ab"}) s.on_mdns_event(resolved(std::string("adb-") + serial + "-x", ep("192.0.2.9", ++port)));
  std::vector<std::string> order;
  // std::get throws if a step is not a connect, which would fail the test.
  for (const auto& step : s.plan(T0)) order.push_back(std::get<PlanStep::Connect>(step.value).serial);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(s.snapshot().size(), 4u);
}

TEST(Supervisor, IgnoresPairingServicesAndForeignNames) {
  auto s = known({"R5C"});
  // These three must leave no endpoint: a pairing service, a foreign prefix, and a name with no
  // part after the serial.
  s.on_mdns_event(resolved("adb-R5C-x1", ep("192.0.2.5", 1), true));
  s.on_mdns_event(resolved("studio-R5C-x1", ep("192.0.2.5", 2)));
  s.on_mdns_event(resolved("adb-R5C", ep("192.0.2.5", 3)));
  EXPECT_TRUE(s.endpoints().empty());
  s.on_mdns_event(resolved("adb-R5C-x1", ep("192.0.2.5", 4)));
  // Removing the pairing service leaves the endpoint of the connect service in place, although the
  // instance names are equal.
  s.on_mdns_event(MdnsEvent{MdnsEvent::Removed{"adb-R5C-x1", true}});
  EXPECT_EQ(s.endpoints().size(), 1u);
  // Another suffix with the same serial still removes the endpoint.
  s.on_mdns_event(MdnsEvent{MdnsEvent::Removed{"adb-R5C-other", false}});
  EXPECT_TRUE(s.endpoints().empty()) << "a removal goes by serial";
  EXPECT_EQ(s.status("R5C"), ReconnectStatus{ReconnectStatus::Unseen{}});
}

TEST(Supervisor, AddedSerialsArePlannedAndPublished) {
  auto s = known({});
  discovery::supervisor::StatusSender sender(discovery::supervisor::StatusMap{});
  // The advertisement arrives before the phone is known and has to be remembered. Once the serial
  // is added, a connect can be planned without a second event.
  s.on_mdns_event(resolved("adb-R5C-x1", ep("192.0.2.5", 40001)));
  // The snapshot is still empty and equals the sender's initial map, so there is nothing to
  // publish.
  EXPECT_FALSE(Supervisor::publish(sender, s));
  s.add_known("R5C");
  EXPECT_FALSE(s.all_online());
  EXPECT_EQ(s.plan(T0).size(), 1u);
  EXPECT_TRUE(Supervisor::publish(sender, s));
  EXPECT_FALSE(Supervisor::publish(sender, s)) << "unchanged statuses wake nobody";
  EXPECT_EQ(sender.current(), (discovery::supervisor::StatusMap{{"R5C", {ReconnectStatus::Connecting{}}}}));
}

struct MatchCase {
  std::string device;
  bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.device; }

class Matcher : public testing::TestWithParam<MatchCase> {};

TEST_P(Matcher, KnowsTheSerialsOfOnePhone) {
  // Two addresses belong to the phone, and a device listed under either of them matches.
  discovery::supervisor::DeviceMatcher m{"AB-CD", {"192.0.2.5:40001", "192.0.2.5:39000"}};
  EXPECT_EQ(m.matches(device(GetParam().device + " device")), GetParam().matches);
}

// An mDNS name matches with its full service type and the exact serial: "adb-AB-x1" belongs to the
// serial AB, not to AB-CD. Case matters, and so does the port.
INSTANTIATE_TEST_SUITE_P(Devices, Matcher,
                         testing::Values(MatchCase{"AB-CD", true}, MatchCase{"192.0.2.5:40001", true},
                                         MatchCase{"192.0.2.5:39000", true}, MatchCase{"192.0.2.5:40002", false},
                                         MatchCase{"adb-AB-CD-x1._adb-tls-connect._tcp", true},
                                         MatchCase{"adb-AB-x1._adb-tls-connect._tcp", false},
                                         MatchCase{"adb-AB-CD-x1", false}, MatchCase{"ab-cd", false}));

TEST(ConnectSucceeded, AlreadyConnectedCountsOnlyForAnOnlinePhone) {
  discovery::supervisor::DeviceMatcher m{"R5C", {"192.0.2.5:40001"}};
  using adb_client::ConnectOutcome;
  // A fresh connect counts even with an empty listing, which may lag behind the success.
  EXPECT_TRUE(discovery::supervisor::connect_succeeded(ConnectOutcome::Connected, m, {}));
  EXPECT_TRUE(discovery::supervisor::connect_succeeded(ConnectOutcome::AlreadyConnected, m, {device("192.0.2.5:40001 device")}));
  EXPECT_FALSE(discovery::supervisor::connect_succeeded(ConnectOutcome::AlreadyConnected, m, {device("192.0.2.5:40001 offline")}));
  EXPECT_FALSE(
      discovery::supervisor::connect_succeeded(ConnectOutcome::AlreadyConnected, m, {device("192.0.2.5:40001 unauthorized")}));
  // A phone is online here, but at an address the matcher does not know, so it says nothing about
  // R5C.
  EXPECT_FALSE(discovery::supervisor::connect_succeeded(ConnectOutcome::AlreadyConnected, m, {device("192.0.2.6:40001 device")}));
}

TEST(IsConnectService, ComparesTheWholeType) {
  auto service = [](std::string type) { return adb_client::MdnsService{"adb-R5C-x1", type, ep("192.0.2.5", 1)}; };
  EXPECT_TRUE(discovery::supervisor::is_connect_service(service("_adb-tls-connect._tcp")));
  EXPECT_FALSE(discovery::supervisor::is_connect_service(service("_adb-tls-pairing._tcp")));
  // The longer spelling with the domain is refused as well, so a prefix match would be wrong.
  EXPECT_FALSE(discovery::supervisor::is_connect_service(service("_adb-tls-connect._tcp.local.")));
  EXPECT_FALSE(discovery::supervisor::is_connect_service(service("_ADB-tls-connect._tcp")));
}

}  // namespace
