/*
 * Turns the command line into a Command and runs it. parse_command picks a variant alternative
 * from the number of arguments and their words, and yields nothing when the whole list fits no
 * form. run_command then visits the variant and hands the runtime, the adb client and the
 * alternative's own fields to the matching command function, whose result it returns unchanged.
 * Help and version are answered on the spot and cannot fail.
 */
#include "dispatch.hpp"

#include "base/log.hpp"
#include "base/overload.hpp"
#include "commands/commands.hpp"
#include "base/version.hpp"


namespace tarnquill::main {

// Kept by hand: a command or form added to parse_command does not show up here by itself.
const std::string_view USAGE =
    "usage: tarnquill <command>\n"
    "\n"
    "commands:\n"
    "  devices                    list adb devices and wireless devices seen via mDNS\n"
    "  connect [<host:port>]      connect over Wi-Fi; without target: every advertised device\n"
    "  pair <host:port> <code>    pair using the 6-digit code from \"Pair device with pairing code\"\n"
    "  pair --qr                  show a QR code for \"Pair device with QR code\"\n"
    "  watch                      keep known devices connected (auto-reconnect)\n"
    "  clip [<serial>]            bootstrap the phone and sync the clipboard\n"
    "  mirror [<serial>]          phone screen in a window with mouse/keyboard control, plus clipboard sync\n"
    "                             (with a daemon running, the daemon opens the window)\n"
    "  daemon                     keep every known phone connected, share the clipboard with all of them,\n"
    "                             open mirror windows on request (`tarnquill mirror`)\n"
    "\n"
    "environment:\n"
    "  TARNQUILL_LOG              log filter, e.g. TARNQUILL_LOG=debug\n"
    "  ADB_SERVER_SOCKET          tcp:<host>:<port> of the adb server (default tcp:localhost:5037)\n"
    "  TARNQUILL_SERVER_JAR       android/server jar (default: server.jar next to tarnquill)\n"
    "  TARNQUILL_COMPANION_APK    android/companion APK (default: companion.apk next to tarnquill)";

// Leftover words are never ignored: "watch now" has two arguments, matches none of the two-word
// forms and gives nullopt. No arguments, or more than three, give nullopt as well.
std::optional<Command> parse_command(std::span<const std::string> args) {
  if (args.size() == 1) {
    const auto& word = args[0];
    if (word == "devices") return command::Devices{};
    if (word == "connect") return command::ConnectAll{};
    if (word == "watch") return command::Watch{};
    if (word == "clip") return command::Clip{};
    if (word == "mirror") return command::Mirror{};
    if (word == "daemon") return command::Daemon{};
    if (word == "help" || word == "-h" || word == "--help") return command::Help{};
    if (word == "-V" || word == "--version") return command::Version{};
    return std::nullopt;
  }
  if (args.size() == 2) {
    // The pair holds copies of both strings, and binding it to a const reference keeps it alive to
    // the end of this block.
    const auto& [word, second] = std::pair{args[0], args[1]};
    if (word == "pair" && second == "--qr") return command::PairByQr{};
    // For clip and mirror the second word becomes the serial as it stands; whether such a device
    // exists is not checked here.
    if (word == "clip") return command::Clip{second};
    if (word == "mirror") return command::Mirror{second};
    if (word == "connect") {
      // "auto" is reserved and means the same as connect without a target, so it must be tested
      // before the word is taken as an address.
      if (second == "auto") return command::ConnectAll{};
      return command::ConnectTarget{second};
    }
    return std::nullopt;
  }
  // Only the count and the first word are checked; address and code are passed on in the form they
  // were typed.
  if (args.size() == 3 && args[0] == "pair") return command::PairByCode{args[1], args[2]};
  return std::nullopt;
}

namespace {

void print_line(std::string_view text) { base::log::print_line(text); }

}  // namespace

// The command is taken by value so that the lambdas can move serials out of it. There is no
// catch-all lambda, so a new alternative in Command does not compile until it is handled here.
// std::visit needs one return type from all of them, which is why help and version spell theirs
// out: "return {}" alone gives nothing to deduce. Moving adb is fine because a single lambda runs
// per call.
base::Result<void, base::Error> run_command(Command command, base::Runtime& runtime, adb_client::AdbClient adb) {
  return std::visit(
      base::Overload{
          [&](command::Devices&) { return devices(runtime, adb); },
          [&](command::ConnectAll&) { return connect_all(runtime, adb); },
          [&](command::ConnectTarget& c) { return connect_target(runtime, adb, c.target); },
          [&](command::PairByCode& c) { return pair_by_code(runtime, adb, c.host_port, c.code); },
          [&](command::PairByQr&) { return pair_by_qr(runtime, adb); },
          [&](command::Watch&) { return watch(runtime, std::move(adb)); },
          [&](command::Clip& c) { return clip(runtime, adb, std::move(c.serial)); },
          [&](command::Mirror& c) { return mirror(runtime, adb, std::move(c.serial)); },
          [&](command::Daemon&) { return daemon(runtime, std::move(adb)); },
          [&](command::Help&) -> base::Result<void, base::Error> {
            print_line(USAGE);
            return {};
          },
          [&](command::Version&) -> base::Result<void, base::Error> {
            print_line("tarnquill " + std::string(base::app_version));
            return {};
          },
      },
      command);
}

}  // namespace tarnquill::main
