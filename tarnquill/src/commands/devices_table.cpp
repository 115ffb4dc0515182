/*
 * Builds the text of the device listing from adb's devices and the mDNS finds, returning strings
 * and leaving the printing to the caller. Serials, states and models go through base::printable
 * before padding, so columns are measured on what is shown.
 */
#include "commands/devices_table.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <cctype>

namespace tarnquill::main {

namespace {

// Pads on the right to `width` characters (not bytes); never cuts.
std::string pad(std::string text, std::size_t width) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted. "é" is two bytes but
  // one character, so padding it to 3 adds two spaces.
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++chars;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string state_word(const adb_client::DeviceState& state) {
  using S = adb_client::DeviceState;
  // The last branch returns the state's own text, so a new alternative without a `text` member
  // fails to compile until it gets a word here.
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S::Device>) return "device";
        else if constexpr (std::is_same_v<T, S::Offline>) return "offline";
        else if constexpr (std::is_same_v<T, S::Unauthorized>) return "unauthorized";
        else if constexpr (std::is_same_v<T, S::Authorizing>) return "authorizing";
        else if constexpr (std::is_same_v<T, S::Connecting>) return "connecting";
        else if constexpr (std::is_same_v<T, S::Recovery>) return "recovery";
        else if constexpr (std::is_same_v<T, S::Sideload>) return "sideload";
        else if constexpr (std::is_same_v<T, S::Bootloader>) return "bootloader";
        else if constexpr (std::is_same_v<T, S::NoPermissions>) return "no permissions";
        else return s.text;
      },
      state.v);
}

std::string device_table(const std::vector<adb_client::AdbDevice>& devices) {
  std::string out = pad("SERIAL", 40) + " " + pad("STATE", 14) + " " + pad("VIA", 9) + " MODEL\n";
  if (devices.empty()) return out + "(no devices attached)\n";
  for (const auto& d : devices) {
    out += pad(base::printable(d.serial), 40) + " " + pad(base::printable(state_word(d.state)), 14) + " " +
           pad(lower(adb_client::debug_text(d.transport())), 9) + " " + (d.model ? base::printable(*d.model) : "-") +
           "\n";
  }
  return out;
}

// Returns an empty string when nothing qualifies, so the caller can print the result
// unconditionally and no bare heading appears.
std::string unconnected_section(const std::vector<adb_client::AdbDevice>& devices,
                                const std::vector<Endpoint>& endpoints, const std::set<std::string>& known) {
  std::string rows;
  for (const auto& e : endpoints) {
    if (!is_unconnected(devices, e)) continue;
    auto serial = discovery::mdns::serial_from_instance(e.instance).value_or("?");
    // The indent of 2 plus 38 gives 40, the width of the SERIAL column in device_table. 21 fits
    // the longest IPv4 address with its port, 15 + 1 + 5. The lookup uses the raw serial, not its
    // printable form.
    rows += "  " + pad(base::printable(serial), 38) + " " + pad(adb_client::format_endpoint(e.addr), 21) + " " +
            (known.contains(serial) ? "known" : "new") + "\n";
  }
  if (rows.empty()) return rows;
  return "\nwireless debugging, not connected:\n" + rows;
}

}  // namespace tarnquill::main
