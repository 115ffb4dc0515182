/*
 * Checks the parts of the mDNS browser that work without a daemon: taking a serial from an
 * instance name, turning a raw service event into the event the rest of the program sees, and
 * wording Avahi's errors. The first three suites are tables, with one struct per row and a single
 * test body that compares the function's result with the expected value. The last test asks for a
 * real daemon on a bus that does not exist and expects the same wording as the error table.
 */
#include "discovery/mdns.hpp"

#include <avahi-common/error.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using discovery::mdns::MdnsEvent;
using discovery::mdns::ServiceEvent;
namespace ip = boost::asio::ip;

struct InstanceCase {
  std::string instance;
  // Empty when the name does not yield a serial.
  std::optional<std::string> serial;
};

// gtest finds PrintTo by the argument's type and uses it to name the parameter in its output;
// without it the struct would be shown as raw bytes.
void PrintTo(const InstanceCase& c, std::ostream* os) { *os << '"' << c.instance << '"'; }

class SerialFromInstance : public testing::TestWithParam<InstanceCase> {};

TEST_P(SerialFromInstance, TakesTheTextBetweenPrefixAndLastDash) {
  EXPECT_EQ(discovery::mdns::serial_from_instance(GetParam().instance), GetParam().serial);
}

// The serial may hold dashes itself: in "adb-AB-CD-x1" the last dash is the one before "x1", which
// leaves "AB-CD". In "adb-R5CTX9ABC" the only dash belongs to the prefix, so there is no end to
// find. An empty serial ("adb--x1"), an empty tail ("adb-R5CTX9ABC-") and a prefix in capitals are
// refused as well.
INSTANTIATE_TEST_SUITE_P(Names, SerialFromInstance,
                         testing::Values(InstanceCase{"adb-R5CTX9ABC-Zk9xQw", "R5CTX9ABC"},
                                         InstanceCase{"adb-AB-CD-x1", "AB-CD"},
                                         InstanceCase{"adb-R5CTX9ABC", std::nullopt},
                                         InstanceCase{"adb--x1", std::nullopt},
                                         InstanceCase{"adb-R5CTX9ABC-", std::nullopt},
                                         InstanceCase{"ADB-AB-x1", std::nullopt},
                                         InstanceCase{"adb-", std::nullopt},
                                         InstanceCase{"", std::nullopt},
                                         InstanceCase{"phone-AB-x1", std::nullopt}));

ip::address a(const char* text) { return ip::make_address(text); }

ServiceEvent resolved(std::string type, std::string fullname, std::vector<ip::address> addresses, uint16_t port) {
  return ServiceEvent{ServiceEvent::Resolved{std::move(type), std::move(fullname), std::move(addresses), port}};
}

// The name also becomes the gtest test name through the lambda at the end of the table, so it may
// hold only letters, digits and underscores, and must be unique. An empty `expected` means that
// the event is dropped.
struct ConvertCase {
  std::string name;
  ServiceEvent event;
  std::optional<MdnsEvent> expected;
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

class Convert : public testing::TestWithParam<ConvertCase> {};

TEST_P(Convert, KeepsOnlyAdbServicesWithAnIpv4Address) { EXPECT_EQ(discovery::mdns::convert(GetParam().event), GetParam().expected); }

// Types as raw events carry them, with the domain and the closing dot. They are matched exactly:
// the row with "_ADB" in capitals is dropped.
const std::string CONNECT = "_adb-tls-connect._tcp.local.";
const std::string PAIRING = "_adb-tls-pairing._tcp.local.";

INSTANTIATE_TEST_SUITE_P(
    Events, Convert,
    testing::Values(
        ConvertCase{"LowestOfSeveralAddresses",
                    resolved(CONNECT, "adb-R5CTX9ABC-Zk9xQw." + CONNECT, {a("192.168.1.7"), a("10.0.0.5")}, 37001),
                    MdnsEvent{MdnsEvent::Resolved{"adb-R5CTX9ABC-Zk9xQw", {a("10.0.0.5"), 37001}, false}}},
        ConvertCase{"ComparesBytesNotText",
                    resolved(CONNECT, "adb-X-y." + CONNECT, {a("9.0.0.1"), a("10.0.0.1"), a("fe80::1")}, 5),
                    MdnsEvent{MdnsEvent::Resolved{"adb-X-y", {a("9.0.0.1"), 5}, false}}},
        ConvertCase{"Ipv6Only", resolved(CONNECT, "adb-X-y." + CONNECT, {a("fe80::1"), a("2001:db8::2")}, 5),
                    std::nullopt},
        ConvertCase{"NoAddress", resolved(CONNECT, "adb-X-y." + CONNECT, {}, 5), std::nullopt},
        ConvertCase{"PairingType", resolved(PAIRING, "tarnquill-abc." + PAIRING, {a("192.0.2.9")}, 41000),
                    MdnsEvent{MdnsEvent::Resolved{"tarnquill-abc", {a("192.0.2.9"), 41000}, true}}},
        ConvertCase{"OtherType",
                    resolved("_tarnquill._tcp.local.", "x._tarnquill._tcp.local.", {a("192.0.2.9")}, 1),
                    std::nullopt},
        ConvertCase{"TypeInOtherCase",
                    resolved("_ADB-tls-connect._tcp.local.", "adb-X-y._ADB-tls-connect._tcp.local.",
                             {a("192.0.2.9")}, 1),
                    std::nullopt},
        ConvertCase{"FullNameWithoutTheType", resolved(CONNECT, "adb-X-y.local.", {a("192.0.2.9")}, 1),
                    MdnsEvent{MdnsEvent::Resolved{"adb-X-y.local.", {a("192.0.2.9"), 1}, false}}},
        ConvertCase{"FullNameEqualToTheType", resolved(CONNECT, CONNECT, {a("192.0.2.9")}, 1),
                    MdnsEvent{MdnsEvent::Resolved{CONNECT, {a("192.0.2.9"), 1}, false}}},
        ConvertCase{"NoDotBeforeTheType", resolved(CONNECT, "adb-X-y" + CONNECT, {a("192.0.2.9")}, 1),
                    MdnsEvent{MdnsEvent::Resolved{"adb-X-y" + CONNECT, {a("192.0.2.9"), 1}, false}}},
        ConvertCase{"Removed", ServiceEvent{ServiceEvent::Removed{PAIRING, "adb-X-y." + PAIRING}},
                    MdnsEvent{MdnsEvent::Removed{"adb-X-y", true}}},
        ConvertCase{"RemovedOtherType",
                    ServiceEvent{ServiceEvent::Removed{"_http._tcp.local.", "adb-X-y._http._tcp.local."}},
                    std::nullopt},
        ConvertCase{"FoundButNotResolved", ServiceEvent{ServiceEvent::Found{CONNECT, "adb-X-y." + CONNECT}},
                    std::nullopt},
        ConvertCase{"SearchStarted", ServiceEvent{ServiceEvent::SearchStarted{CONNECT}}, std::nullopt},
        ConvertCase{"AllForNow", ServiceEvent{ServiceEvent::AllForNow{CONNECT}}, std::nullopt},
        ConvertCase{"DaemonGone", ServiceEvent{ServiceEvent::DaemonGone{CONNECT}}, MdnsEvent{MdnsEvent::DaemonGone{}}},
        ConvertCase{"DaemonBack", ServiceEvent{ServiceEvent::DaemonBack{PAIRING}}, MdnsEvent{MdnsEvent::DaemonBack{}}}),
    [](const auto& info) { return info.param.name; });

struct AvahiCase {
  int code;
  std::string reason;
};

void PrintTo(const AvahiCase& c, std::ostream* os) { *os << c.code; }

class MdnsErrorText : public testing::TestWithParam<AvahiCase> {};

// Avahi's "Daemon not running" would read as if our own daemon were meant.
TEST_P(MdnsErrorText, NamesAvahiDaemonAndKeepsAvahisOtherTexts) {
  auto error = discovery::mdns::MdnsError::from_avahi(GetParam().code);
  // The reason is the bare text; display puts "mDNS: " in front of it.
  EXPECT_EQ(error.reason(), GetParam().reason);
  EXPECT_EQ(error.display(), "mDNS: " + GetParam().reason);
}

// The first row is the one text that is replaced; the other two are Avahi's own and show that the
// rest pass unchanged.
INSTANTIATE_TEST_SUITE_P(Codes, MdnsErrorText,
                         testing::Values(AvahiCase{AVAHI_ERR_NO_DAEMON, "avahi-daemon is not running"},
                                         AvahiCase{AVAHI_ERR_NO_MEMORY, "Memory exhausted"},
                                         AvahiCase{AVAHI_ERR_BAD_STATE, "Bad state"}));

// This process never reaches an avahi-daemon: libdbus keeps the first bus address it reads.
TEST(MdnsDaemon, FailsNamingTheMissingAvahiDaemon) {
  // The last argument overwrites a value already in the environment. This has to come before
  // new_daemon, which is the first use of the bus here.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus", 1);
  auto daemon = discovery::mdns::new_daemon();
  // Fatal, because the next line reads error(), which only a failed result has.
  ASSERT_FALSE(daemon);
  EXPECT_EQ(daemon.error().display(), "mDNS: avahi-daemon is not running");
}

}  // namespace
