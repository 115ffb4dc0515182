/*
 * Turns the adb server's text replies into devices, mDNS services and connect outcomes. Listings
 * are cut into lines and each line is parsed by itself; one that does not fit is skipped, so it
 * costs none of the others. The helpers work on views into the reply, and the results hold their
 * own copies. The transport of a device is not read from the listing but derived from its serial
 * and its usb field.
 */
#include "adb_client/devices.hpp"

#include "base/text.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <charconv>

namespace adb_client {

namespace {

using base::unexpected;

// Lines at line feeds, a carriage return before the feed dropped; no extra line after
// a final feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. For example, "a\r\nb\r" gives "a" and
  // "b\r", as the last carriage return has no line feed after it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The whole text has to be a number that fits T: with 16 bits, "65535" is taken, while "65536",
// "80x" and "" give nothing. At most one leading plus is dropped.
template <class T>
std::optional<T> parse_decimal(std::string_view text, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  T value{};
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<DeviceState> simple_state(std::string_view word) {
  using S = DeviceState;
  if (word == "device") return S{S::Device{}};
  if (word == "offline") return S{S::Offline{}};
  if (word == "unauthorized") return S{S::Unauthorized{}};
  if (word == "authorizing") return S{S::Authorizing{}};
  if (word == "connecting") return S{S::Connecting{}};
  if (word == "recovery") return S{S::Recovery{}};
  if (word == "sideload") return S{S::Sideload{}};
  if (word == "bootloader") return S{S::Bootloader{}};
  return std::nullopt;
}

// Tells where the free text after "no permissions" ends. A key that read_field() knows but this
// list lacks would be swallowed into that text.
bool starts_a_field(std::string_view word) {
  for (std::string_view key : {"usb:", "product:", "model:", "device:", "transport_id:"}) {
    if (word.starts_with(key)) return true;
  }
  return false;
}

// Splits at the first colon, so a value may hold more of them. Unknown keys and words without a
// colon are ignored, and a repeated key overwrites the earlier value. "usb:" sets an empty string,
// which still counts as present in transport().
void read_field(AdbDevice& d, std::string_view word) {
  const auto colon = word.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view key = word.substr(0, colon);
  const std::string value(word.substr(colon + 1));
  if (key == "usb") d.usb = value;
  else if (key == "product") d.product = value;
  else if (key == "model") d.model = value;
  else if (key == "device") d.device = value;
  else if (key == "transport_id") d.transport_id = parse_decimal<std::uint64_t>(value, true);
}

// IPv4 "a.b.c.d:port" or IPv6 "[addr]:port".
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // close + 1 is at most the size, so this substr cannot throw; a bracket at the very end yields
    // "" and is refused. The colon found here also makes close + 2 a valid start for the port.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // An IPv6 address without brackets comes this way too: "fe80::1:5555" splits into "fe80::1"
    // and "5555", and make_address_v4 then refuses the host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = parse_decimal<std::uint16_t>(port, false);
  if (!number) return std::nullopt;
  boost::system::error_code ec;
  boost::asio::ip::address addr;
  if (v6) addr = boost::asio::ip::make_address_v6(std::string(host), ec);
  else addr = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(addr, *number);
}

}  // namespace

std::string_view debug_text(Transport t) {
  switch (t) {
    case Transport::Usb: return "Usb";
    case Transport::Tcp: return "Tcp";
    case Transport::Mdns: return "Mdns";
    case Transport::Emulator: return "Emulator";
  }
  // Reached only by a value that is none of the enumerators.
  return "Usb";
}

// The order decides. The usb field is tested before the colon, so a USB device whose serial holds
// a colon is not taken for TCP. Without that field, "phone:5555" gives Tcp and "ABC123" falls
// through to Usb.
Transport AdbDevice::transport() const {
  if (serial.find("._adb-tls-connect._tcp") != std::string::npos) return Transport::Mdns;
  if (serial.starts_with("emulator-")) return Transport::Emulator;
  if (usb) return Transport::Usb;
  if (serial.find(':') != std::string::npos) return Transport::Tcp;
  return Transport::Usb;
}

base::Result<ConnectOutcome, AdbError> parse_connect_reply(std::string_view reply) {
  if (reply.starts_with("already connected")) return ConnectOutcome::AlreadyConnected;
  if (reply.starts_with("connected to")) return ConnectOutcome::Connected;
  return unexpected(AdbError::failed(std::string(base::trim(reply))));
}

namespace devices {

std::vector<AdbDevice> parse_devices(std::string_view text) {
  std::vector<AdbDevice> out;
  for (const auto line : split_lines(text)) {
    if (auto d = parse_device_line(line)) out.push_back(std::move(*d));
  }
  return out;
}

// Words are the serial, the state and then the fields. For example, "X1 no permissions (udev
// rules) usb:1-2" gives NoPermissions with the text "(udev rules)" and usb "1-2". Joining the
// words again turns each run of spaces in the explanation into one.
std::optional<AdbDevice> parse_device_line(std::string_view line) {
  const auto words = base::split_whitespace(line);
  if (words.size() < 2) return std::nullopt;
  AdbDevice d;
  d.serial = std::string(words[0]);
  std::size_t next = 2;
  if (auto s = simple_state(words[1])) {
    d.state = std::move(*s);
  } else if (words[1] == "no" && words.size() > 2 && words[2] == "permissions") {
    next = 3;
    std::string why;
    while (next < words.size() && !starts_a_field(words[next])) {
      if (!why.empty()) why += ' ';
      why += words[next++];
    }
    d.state = DeviceState{DeviceState::NoPermissions{std::move(why)}};
  } else {
    // A "no" that is not followed by "permissions" ends up here as well.
    d.state = DeviceState{DeviceState::Other{std::string(words[1])}};
  }
  for (; next < words.size(); ++next) read_field(d, words[next]);
  return d;
}

std::vector<MdnsService> parse_mdns_services(std::string_view text) {
  std::vector<MdnsService> out;
  for (const auto line : split_lines(text)) {
    std::array<std::string_view, 3> pieces;
    std::size_t found = 0;
    std::string_view rest = line;
    while (found < 3) {
      const auto tab = rest.find('\t');
      pieces[found++] = rest.substr(0, tab);
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    // Fewer than two tabs means the line is no service entry. Text after a third tab has already
    // been cut off and is ignored.
    if (found < 3) continue;
    auto address = parse_socket_address(base::trim(pieces[2]));
    if (!address) continue;
    std::string_view type = pieces[1];
    while (type.ends_with('.')) type.remove_suffix(1);
    out.push_back(MdnsService{std::string(pieces[0]), std::string(type), *address});
  }
  return out;
}

}  // namespace devices

}  // namespace adb_client
