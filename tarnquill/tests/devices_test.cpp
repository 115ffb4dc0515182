/*
 * Checks the text of the device listing and the list of wireless phones behind its second section.
 * Devices are made by parsing lines as adb prints them, and endpoints are built by hand from an
 * mDNS instance name, a host and a port. The expected tables are compared whole, so a change in
 * column width or wording shows up here.
 */
#include "commands/devices_table.hpp"

#include "base/text.hpp"
#include "scan.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tarnquill::main;
using adb_client::AdbDevice;
using discovery::mdns::MdnsEvent;
namespace ip = boost::asio::ip;

// The parse result is dereferenced unchecked, so a line given here has to be one the parser
// accepts.
AdbDevice device(const std::string& line) { return *adb_client::devices::parse_device_line(line); }

Endpoint endpoint(std::string instance, const char* host, unsigned short port) {
  return Endpoint{std::move(instance), {ip::make_address(host), port}, false};
}

const std::string HEADER =
    "SERIAL                                   STATE          VIA       MODEL\n";

// An emulator- serial is shown as emulator even though its line has a usb field, and a device with
// neither a usb field nor a telling serial counts as usb. A serial wider than its column is not
// cut; it pushes the rest of its row to the right.
TEST(DeviceTable, RowsInTheListingsOrder) {
  EXPECT_EQ(device_table({}), HEADER + "(no devices attached)\n");
  auto table = device_table({device("R5CT12345 device usb:1-1 model:Pixel_7"), device("192.168.1.20:37001 offline"),
                             device("emulator-5554 no permissions (user in plugdev) usb:2-1"),
                             device("adb-R5C-x._adb-tls-connect._tcp weird"),
                             device("a-serial-that-is-longer-than-forty-characters-x device")});
  EXPECT_EQ(table, HEADER +
                       "R5CT12345                                device         usb       Pixel_7\n"
                       "192.168.1.20:37001                       offline        tcp       -\n"
                       "emulator-5554                            no permissions emulator  -\n"
                       "adb-R5C-x._adb-tls-connect._tcp          weird          mdns      -\n"
                       "a-serial-that-is-longer-than-forty-characters-x device         usb       -\n");
}

TEST(DeviceTable, ControlCharactersFromTheNetworkAreEscaped) {
  AdbDevice d = device("x device");
  // Set after parsing, so the test does not depend on what the parser does with control
  // characters.
  d.serial = "adb-\x1b]0;owned\x07-x._adb-tls-connect._tcp";
  auto table = device_table({d});
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_NE(table.find("adb-\\x1b]0;owned\\x07-x"), std::string::npos);
  // Only the control character is escaped: the accented letter stays, while U+009B, a
  // one-character form of ESC [, is written out.
  EXPECT_EQ(base::printable("caf\u00e9 \u009b2J"), "caf\u00e9 \\u{9b}2J");
}

TEST(UnconnectedSection, ListsOnlyPhonesNoDeviceBelongsTo) {
  std::vector<AdbDevice> devices{device("192.168.1.20:37001 offline"),
                                 device("adb-R5CT12345-AbCdEf._adb-tls-connect._tcp device")};
  // The first endpoint is left out because a device is listed at that address and port, even an
  // offline one; the second because its instance name begins a listed mDNS serial, though its
  // address differs. The third shares only the host with a device and stays. An instance without
  // the adb- form has no serial to show and gets a question mark.
  std::vector<Endpoint> endpoints{endpoint("adb-OLD-x1", "192.168.1.20", 37001),
                                  endpoint("adb-R5CT12345-AbCdEf", "192.168.1.30", 40000),
                                  endpoint("adb-NEWPORT-x1", "192.168.1.20", 37002),
                                  endpoint("MyPhone", "192.168.1.40", 5),
                                  endpoint("adb-KNOWN1-z", "10.0.0.5", 41234)};
  EXPECT_EQ(unconnected_section(devices, endpoints, {"KNOWN1"}),
            "\nwireless debugging, not connected:\n"
            "  NEWPORT                                192.168.1.20:37002    new\n"
            "  ?                                      192.168.1.40:5        new\n"
            "  KNOWN1                                 10.0.0.5:41234        known\n");
  // With no phone left to list, the heading goes too.
  EXPECT_EQ(unconnected_section(devices, {endpoints[0], endpoints[1]}, {}), "");
  EXPECT_EQ(unconnected_section({}, {}, {}), "");
}

// A phone resolved again loses its old entry and goes to the end, so A follows B with address
// 192.0.2.3. Removing C drops it, and removing Z, which was not in the list, changes nothing.
TEST(CollectEndpoint, KeepsTheLatestResolutionOfEachPhone) {
  std::vector<Endpoint> list;
  auto resolved = [](Endpoint e) { return MdnsEvent{e}; };
  collect_endpoint(list, resolved(endpoint("adb-A-x", "192.0.2.1", 1)));
  collect_endpoint(list, resolved(endpoint("adb-B-x", "192.0.2.2", 2)));
  collect_endpoint(list, resolved(endpoint("adb-A-x", "192.0.2.3", 3)));
  collect_endpoint(list, resolved(endpoint("adb-C-x", "192.0.2.4", 4)));
  collect_endpoint(list, MdnsEvent{MdnsEvent::Removed{"adb-C-x", false}});
  collect_endpoint(list, MdnsEvent{MdnsEvent::Removed{"adb-Z-x", false}});
  EXPECT_EQ(list, (std::vector<Endpoint>{endpoint("adb-B-x", "192.0.2.2", 2), endpoint("adb-A-x", "192.0.2.3", 3)}));
}

}  // namespace
