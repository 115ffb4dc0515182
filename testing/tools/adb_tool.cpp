// Runs one AdbClient operation against the adb server of ADB_SERVER_SOCKET and prints its
// result as JSON lines, so end-to-end tests in another language can drive the client.
//
//   adb_tool shell SERIAL COMMAND
//   adb_tool shell_stream SERIAL COMMAND   output as it arrives, until the server closes or stdin ends
//   adb_tool serialno SERIAL
//   adb_tool push SERIAL REMOTE_PATH LOCAL_FILE MODE
//   adb_tool forward SERIAL REMOTE
//   adb_tool kill_forward SERIAL LOCAL
//   adb_tool devices
//   adb_tool track_devices                  one line per list, until tracking ends or stdin ends
//   adb_tool connect_device TARGET
//   adb_tool disconnect_device TARGET
//
// A failed operation prints {"error": display text, "variant": name} and exits with 1.
#include "adb_client/client.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace adb_client;
using json = nlohmann::json;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// endl flushes, so a test reading through a pipe sees a line when it happens and not when a buffer
// fills.
void emit(const json& line) { std::cout << line.dump() << std::endl; }

// The variant's index picks the name, so this array must stay in the order of the error's
// alternatives; at() throws on an index past 3. The returned 1 becomes the exit status.
int fail(const AdbError& error) {
  static constexpr std::array<const char*, 4> names{"ServerUnavailable", "Failed", "Protocol", "Io"};
  emit({{"error", error.display()}, {"variant", names.at(error.variant().index())}});
  return 1;
}

// Goes to standard error, which leaves standard output to the JSON lines, and returns 2 so that a
// wrong call differs from a failed operation.
int usage(const std::string& why) {
  std::cerr << "adb_tool: " << why << '\n';
  return 2;
}

std::optional<tcp::endpoint> server_from_env() {
  const char* spec = std::getenv("ADB_SERVER_SOCKET");
  if (spec == nullptr) return std::nullopt;
  std::string_view text(spec);
  if (!text.starts_with("tcp:")) return std::nullopt;
  text.remove_prefix(4);
  // The last colon ends the host, because an IPv6 host has colons of its own: "[::1]:5037" splits
  // into "[::1]" and "5037".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The digits must reach the end of the text: "5037x" stops early, an empty port has no digits,
  // and 70000 does not fit 16 bits. These give no endpoint.
  if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  boost::system::error_code bad;
  // Parses numeric addresses and looks up no names, so "localhost" is refused.
  const auto address = asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(address, port);
}

// The visitor has one overload per state and no catch-all, so a state added to the variant stops
// the build here until it gets a text.
std::string state_text(const DeviceState& state) {
  struct Text {
    std::string operator()(DeviceState::Device) const { return "device"; }
    std::string operator()(DeviceState::Offline) const { return "offline"; }
    std::string operator()(DeviceState::Unauthorized) const { return "unauthorized"; }
    std::string operator()(DeviceState::Authorizing) const { return "authorizing"; }
    std::string operator()(DeviceState::Connecting) const { return "connecting"; }
    std::string operator()(DeviceState::Recovery) const { return "recovery"; }
    std::string operator()(DeviceState::Sideload) const { return "sideload"; }
    std::string operator()(DeviceState::Bootloader) const { return "bootloader"; }
    std::string operator()(const DeviceState::NoPermissions& s) const { return "no permissions " + s.text; }
    std::string operator()(const DeviceState::Other& s) const { return "other " + s.text; }
  };
  return std::visit(Text{}, state.v);
}

json device_json(const AdbDevice& d) {
  // An absent field becomes null and its key stays, so the reader finds the same keys in every
  // device object.
  const auto optional = [](const auto& field) -> json { return field ? json(*field) : json(nullptr); };
  return {{"serial", d.serial},
          {"state", state_text(d.state)},
          {"online", d.is_online()},
          {"usb", optional(d.usb)},
          {"product", optional(d.product)},
          {"model", optional(d.model)},
          {"device", optional(d.device)},
          {"transport_id", optional(d.transport_id)},
          {"transport", std::string(debug_text(d.transport()))}};
}

json list_json(const std::vector<AdbDevice>& list) {
  // An explicit array makes an empty list print as [] and not as null.
  json out = json::array();
  for (const auto& d : list) out.push_back(device_json(d));
  return out;
}

// Completes when the test closes our standard input: its way of saying "stop now".
asio::awaitable<void> stdin_closed() {
  // The descriptor closes what it holds when it is destroyed; the duplicate leaves the process's
  // own standard input open.
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(STDIN_FILENO));
  std::array<char, 256> buf;
  for (;;) {
    // What arrives is thrown away; end of input or an error ends the wait. Cancellation by the
    // other side of a || also arrives as an error and returns here.
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;
  }
}

// Ends when the connection ends or fails, and also when the || in run cancels it, since errors
// come back as values here.
asio::awaitable<void> relay_output(tcp::socket& conn) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), use_tuple);
    // Bytes are printed before the error is looked at, so data that comes with an error is kept.
    // They pass through lossy_utf8 first because dump() throws on invalid UTF-8.
    if (n > 0) emit({{"output", base::lossy_utf8(std::string_view(buf.data(), n))}});
    if (ec) co_return;
  }
}

// An empty result from receive() ends the loop, which run reports as an end by the server.
asio::awaitable<void> print_lists(DeviceListReceiver& lists) {
  while (auto list = co_await lists.receive()) emit({{"devices", list_json(*list)}});
}

// In one read: a character at a time through the stream buffer took a second for 64 MiB,
// which swamped the push it was measured with.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  // Opening at the end makes tellg() give the file's size, so the buffer is allocated once.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  // Reading zero bytes succeeds, so an empty file gives an empty vector; nullopt is left for files
  // that cannot be opened or fully read.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return bytes;
}

// Picks the operation by name and argument count together, so a known name with the wrong number
// of arguments falls through to the usage error. The references must outlive the coroutine, which
// holds in main because block_on returns its result within the same expression.
asio::awaitable<int> run(const AdbClient& client, const std::vector<std::string>& args) {
  const std::string& op = args.at(0);
  // args also holds the operation itself, hence the extra one: "push" with four arguments has size
  // 5.
  const auto want = [&](std::size_t n) { return args.size() == n + 1; };

  if (op == "shell" && want(2)) {
    auto out = co_await client.shell(args[1], args[2]);
    if (!out) co_return fail(out.error());
    emit({{"output", *out}});
  } else if (op == "shell_stream" && want(2)) {
    auto conn = co_await client.shell_stream(args[1], args[2]);
    if (!conn) co_return fail(conn.error());
    emit({{"open", true}});
    // The || ends with the first side to finish and cancels the other. Index 0 means the server
    // closed the stream, index 1 that the test closed standard input.
    auto ended = co_await (relay_output(*conn) || stdin_closed());
    conn->close();
    emit({{"end", ended.index() == 0 ? "server" : "caller"}});
  } else if (op == "serialno" && want(1)) {
    auto serial = co_await client.serialno(args[1]);
    if (!serial) co_return fail(serial.error());
    emit({{"serialno", *serial}});
  } else if (op == "push" && want(4)) {
    const auto contents = read_file(args[3]);
    if (!contents) co_return usage("cannot read " + args[3]);
    // MODE is read as a decimal number: 420 gives the permission bits 0644.
    auto pushed = co_await client.push(args[1], args[2], *contents, static_cast<std::uint32_t>(std::stoul(args[4])));
    if (!pushed) co_return fail(pushed.error());
    emit(json::object());
  } else if (op == "forward" && want(2)) {
    auto port = co_await client.forward(args[1], args[2]);
    if (!port) co_return fail(port.error());
    emit({{"port", *port}});
  } else if (op == "kill_forward" && want(2)) {
    auto killed = co_await client.kill_forward(args[1], args[2]);
    if (!killed) co_return fail(killed.error());
    emit(json::object());
  } else if (op == "devices" && want(0)) {
    auto list = co_await client.devices();
    if (!list) co_return fail(list.error());
    emit({{"devices", list_json(*list)}});
  } else if (op == "track_devices" && want(0)) {
    auto lists = co_await client.track_devices();
    if (!lists) co_return fail(lists.error());
    // As in shell_stream, closing standard input cancels the wait for the next list and is
    // reported as "caller".
    auto ended = co_await (print_lists(*lists) || stdin_closed());
    emit({{"end", ended.index() == 0 ? "server" : "caller"}});
  } else if (op == "connect_device" && want(1)) {
    auto outcome = co_await client.connect_device(args[1]);
    if (!outcome) co_return fail(outcome.error());
    emit({{"outcome", *outcome == ConnectOutcome::Connected ? "Connected" : "AlreadyConnected"}});
  } else if (op == "disconnect_device" && want(1)) {
    auto done = co_await client.disconnect_device(args[1]);
    if (!done) co_return fail(done.error());
    emit(json::object());
  } else {
    co_return usage("unknown operation or wrong arguments: " + op);
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no operation given");
  const auto server = server_from_env();
  if (!server) return usage("ADB_SERVER_SOCKET must be tcp:<numeric host>:<port>");
  const AdbClient client(*server);
  // One worker: the coroutines of an operation share its socket without a strand.
  base::Runtime rt(1);
  return rt.block_on(run(client, std::vector<std::string>(argv + 1, argv + argc)));
}
