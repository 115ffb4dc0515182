/*
 * Pins how text from the adb server becomes values: device lines and lists, connect replies and
 * mDNS listings, plus the transport worked out from a device. Most checks are tables: a case
 * struct holds an input and its expected result, one parameterised test body runs the parser on
 * it, and a PrintTo overload identifies the case when an assertion fails. Expected devices come
 * from small builders that start with serial and state and add optional fields one at a time, so
 * that a parsed device can be compared as a whole.
 */
#include "adb_client/devices.hpp"

#include <gtest/gtest.h>

namespace {

using namespace adb_client;
using S = DeviceState;

// Sets only serial and state. Whatever a case does not add keeps its default, which is how a line
// without those fields is expected to parse.
AdbDevice device(std::string serial, DeviceState state) {
  AdbDevice d;
  d.serial = std::move(serial);
  d.state = std::move(state);
  return d;
}

// An empty `expected` means that the line must be rejected. `name` becomes part of the test's
// name, so it must be unique in the table and made of letters and digits.
struct LineCase {
  const char* name;
  const char* line;
  std::optional<AdbDevice> expected;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

namespace adb_client {
// Failures show the device field by field.
void PrintTo(const AdbDevice& d, std::ostream* os) {
  *os << d.serial << " state#" << d.state.v.index();
  // The index above tells which state is held, but not its text, so the two states checked here
  // for text add it in brackets.
  if (auto* p = d.state.get<DeviceState::NoPermissions>()) *os << "(" << p->text << ")";
  if (auto* o = d.state.get<DeviceState::Other>()) *os << "(" << o->text << ")";
  // The first element names std::pair because the element type is deduced from it; the bare braces
  // after it are then converted to that same type.
  for (const auto& [key, value] : {std::pair{"usb", d.usb}, {"product", d.product}, {"model", d.model},
                                   {"device", d.device}}) {
    // Tests presence, not content: a usb field holding "" still prints "usb:", which keeps it
    // apart from a missing one.
    if (value) *os << " " << key << ":" << *value;
  }
  if (d.transport_id) *os << " transport_id:" << *d.transport_id;
}
}  // namespace adb_client

namespace {

AdbDevice full_device() {
  AdbDevice d = device("R58M123", S{S::Device{}});
  d.usb = "1-1";
  d.product = "p";
  d.model = "M";
  d.device = "d";
  d.transport_id = 7;
  return d;
}

AdbDevice with_usb(AdbDevice d, std::string usb) {
  d.usb = std::move(usb);
  return d;
}

AdbDevice with_transport_id(AdbDevice d, std::optional<std::uint64_t> id) {
  d.transport_id = id;
  return d;
}

class DeviceLine : public ::testing::TestWithParam<LineCase> {};

// The has_value check must come first and must be an ASSERT, because both optionals are
// dereferenced below. Rejected lines end at the early return.
TEST_P(DeviceLine, Parses) {
  const auto got = devices::parse_device_line(GetParam().line);
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value());
  if (!got) return;
  EXPECT_EQ(*got, *GetParam().expected);
}

// The table fixes the edges of the grammar. Text after "no permissions" belongs to the state up to
// the usb field, so "missing udev usb:1-2" gives "missing udev" and usb "1-2". Without the final s
// only "no" is the state, and "permission" is dropped. Transport ids are 64-bit:
// 18446744073709551615 (2^64 - 1) is kept, while one more leaves the field empty. The last repeat
// wins even when it is bad, so "transport_id:3 transport_id:x" ends with no id. Unknown keys and
// plain words are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLine,
    ::testing::Values(
        LineCase{"AllFiveFields", "R58M123 device usb:1-1 product:p model:M device:d transport_id:7", full_device()},
        LineCase{"TabsInPlaceOfSpaces", "R58M123\tdevice\tusb:1-1\tproduct:p\tmodel:M\tdevice:d\ttransport_id:7",
                 full_device()},
        LineCase{"UnicodeWhiteSpaceSeparates", "R58M123\u00a0device\u2003usb:1-1 product:p model:M device:d "
                                               "transport_id:7  ",
                 full_device()},
        LineCase{"SerialAloneIsNoDevice", "R58M123", std::nullopt},
        LineCase{"BlankLineIsNoDevice", "  \t ", std::nullopt},
        LineCase{"NoPermissionsKeepsTheExplanation",
                 "0123 no permissions (user in plugdev); see [http://x] usb:1-2",
                 with_usb(device("0123", S{S::NoPermissions{"(user in plugdev); see [http://x]"}}), "1-2")},
        LineCase{"NoPermissionsTwoWordsThenUsb", "0123 no permissions missing udev usb:1-2",
                 with_usb(device("0123", S{S::NoPermissions{"missing udev"}}), "1-2")},
        LineCase{"NoPermissionsWithoutExplanation", "0123 no permissions",
                 device("0123", S{S::NoPermissions{""}})},
        LineCase{"NoPermissionWithoutSIsOther", "0123 no permission usb:1-2",
                 with_usb(device("0123", S{S::Other{"no"}}), "1-2")},
        LineCase{"NoAloneIsOther", "0123 no", device("0123", S{S::Other{"no"}})},
        LineCase{"UnknownStateKeptAsReceived", "0123 Device", device("0123", S{S::Other{"Device"}})},
        LineCase{"EveryStateWord", "a bootloader", device("a", S{S::Bootloader{}})},
        LineCase{"EmptyUsbValueIsPresent", "a offline usb:", with_usb(device("a", S{S::Offline{}}), "")},
        LineCase{"TransportIdLetters", "a device transport_id:abc", device("a", S{S::Device{}})},
        LineCase{"TransportIdPlus", "a device transport_id:+5", with_transport_id(device("a", S{S::Device{}}), 5)},
        LineCase{"TransportIdOverflow", "a device transport_id:18446744073709551616", device("a", S{S::Device{}})},
        LineCase{"TransportIdMax", "a device transport_id:18446744073709551615",
                 with_transport_id(device("a", S{S::Device{}}), 18446744073709551615ull)},
        LineCase{"BadTransportIdAfterGoodEmptiesIt", "a device transport_id:3 transport_id:x",
                 device("a", S{S::Device{}})},
        LineCase{"LastRepeatWins", "a device usb:1 usb:2 foo:bar plain", with_usb(device("a", S{S::Device{}}), "2")}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs each state word through the line parser behind the serial "x", so "x offline" must give
// Offline. Only "device" may count as online.
TEST(DeviceState, EachWordGivesItsVariant) {
  const std::vector<std::pair<const char*, DeviceState>> words = {
      {"device", S{S::Device{}}},         {"offline", S{S::Offline{}}},       {"unauthorized", S{S::Unauthorized{}}},
      {"authorizing", S{S::Authorizing{}}}, {"connecting", S{S::Connecting{}}}, {"recovery", S{S::Recovery{}}},
      {"sideload", S{S::Sideload{}}},     {"bootloader", S{S::Bootloader{}}}};
  for (const auto& [word, state] : words) {
    const auto d = devices::parse_device_line(std::string("x ") + word);
    ASSERT_TRUE(d) << word;
    EXPECT_EQ(d->state, state) << word;
    EXPECT_EQ(d->is_online(), std::string_view(word) == "device") << word;
  }
}

// Four lines go in and two devices come out: "lonely" has no state and the third line is empty.
// The "\r\n" after the first line must not end up in its state.
TEST(ParseDevices, KeepsOrderAndSkipsLinesWithoutDevice) {
  const auto list = devices::parse_devices("a device\r\nlonely\n\nb offline usb:2-1\n");
  // An ASSERT, since the lines below index the list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].serial, "a");
  EXPECT_EQ(list[1].serial, "b");
  EXPECT_EQ(list[1].usb, "2-1");
  EXPECT_TRUE(devices::parse_devices("").empty());
}

struct TransportCase {
  const char* serial;
  std::optional<std::string> usb;
  Transport expected;
};

void PrintTo(const TransportCase& c, std::ostream* os) {
  *os << c.serial << (c.usb ? " with usb" : "");
}

class Transports : public ::testing::TestWithParam<TransportCase> {};

// The state is the same in every case, so only the serial and usb field can change the result.
TEST_P(Transports, FirstMatchingRuleDecides) {
  AdbDevice d = device(GetParam().serial, S{S::Device{}});
  d.usb = GetParam().usb;
  EXPECT_EQ(d.transport(), GetParam().expected) << GetParam().serial;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Transports,
    ::testing::Values(TransportCase{"192.168.1.5:5555", std::nullopt, Transport::Tcp},
                      TransportCase{"emulator-5554", std::nullopt, Transport::Emulator},
                      TransportCase{"emulator-5554", "1-1", Transport::Emulator},
                      TransportCase{"adb-R58M-abc._adb-tls-connect._tcp", "1-1", Transport::Mdns},
                      TransportCase{"R58M123", std::nullopt, Transport::Usb},
                      TransportCase{"192.168.1.5:5555", "", Transport::Usb}));

TEST(Transport, DebugTextIsTheVariantName) {
  EXPECT_EQ(debug_text(Transport::Usb), "Usb");
  EXPECT_EQ(debug_text(Transport::Tcp), "Tcp");
  EXPECT_EQ(debug_text(Transport::Mdns), "Mdns");
  EXPECT_EQ(debug_text(Transport::Emulator), "Emulator");
}

// `failure` is compared only when `outcome` is empty, so the successful cases leave it as "".
struct ConnectCase {
  const char* reply;
  std::optional<ConnectOutcome> outcome;
  const char* failure;  // display text when it fails
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << '"' << c.reply << '"'; }

class ConnectReplies : public ::testing::TestWithParam<ConnectCase> {};

// A reply that is not a known success is an error whose text is the reply itself, so the branch to
// check follows from whether the case has an outcome.
TEST_P(ConnectReplies, Classify) {
  const auto got = parse_connect_reply(GetParam().reply);
  if (GetParam().outcome) {
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, *GetParam().outcome);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), GetParam().failure);
  }
}

// Success is recognised at the very start of the reply. One leading space turns "connected to"
// into a failure, although the error text is shown with outer white space trimmed. An empty reply
// is a failure too and leaves just the "adb: " prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectReplies,
    ::testing::Values(
        ConnectCase{"already connected to 10.0.0.2:5555", ConnectOutcome::AlreadyConnected, ""},
        ConnectCase{"connected to 10.0.0.2:5555", ConnectOutcome::Connected, ""},
        ConnectCase{" connected to 10.0.0.2:5555", std::nullopt, "adb: connected to 10.0.0.2:5555"},
        ConnectCase{"failed to connect to '10.0.0.2:5555': Connection refused\n", std::nullopt,
                    "adb: failed to connect to '10.0.0.2:5555': Connection refused"},
        ConnectCase{"", std::nullopt, "adb: "}));

// Columns are split at tabs, and six lines yield two services. The second shows what is tolerated:
// two trailing dots on the type, a space before the address, extra columns and "\r\n". The other
// four are dropped in turn for a missing address column, text that is no address, port 65536 (one
// above the 16-bit maximum) and an IPv6 address without the brackets that set its port apart.
TEST(MdnsServices, ParsesInstanceTypeAndAddress) {
  const auto services = devices::parse_mdns_services(
      "adb-R58M-x\t_adb-tls-connect._tcp.\t192.168.1.5:37123\n"
      "adb-R58M-y\t_adb-tls-pairing._tcp..\t [fe80::1]:40000 \textra\tpieces\r\n"
      "short\t_adb._tcp\n"
      "bad\t_adb._tcp\tnot-an-address\n"
      "badport\t_adb._tcp\t10.0.0.1:65536\n"
      "nobrackets\t_adb._tcp\tfe80::1:5555\n");
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].instance_name, "adb-R58M-x");
  EXPECT_EQ(services[0].service_type, "_adb-tls-connect._tcp");
  EXPECT_EQ(services[0].address, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("192.168.1.5"), 37123));
  EXPECT_EQ(services[1].service_type, "_adb-tls-pairing._tcp");
  EXPECT_EQ(services[1].address, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("fe80::1"), 40000));
}

}  // namespace
