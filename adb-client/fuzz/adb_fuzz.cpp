// libFuzzer target: the adb server's replies. The first byte picks the reader; the rest is what
// the server sent: status words, length-prefixed texts and sync statuses on a real socket, or
// the text of a device list, an mDNS service list or a connect reply.
#include "adb_client/devices.hpp"
#include "adb_client/wire.hpp"
#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

namespace asio = boost::asio;
using adb_client::AdbError;
using tcp = asio::ip::tcp;

void require(bool holds) {
  if (!holds) std::abort();
}

bool has_space(std::string_view text) {
  return text.find_first_of(" \t\n\r\v\f") != std::string_view::npos;
}

// The failures a reader may give: the server's own message (valid UTF-8, bounded by what a
// reply can carry) or a fault of the stream.
void check_failure(const AdbError& e, std::size_t most) {
  if (const auto* failed = e.get<AdbError::Failed>()) {
    require(base::is_valid_utf8(failed->text));
    require(failed->text.size() <= most);
  }
  require(!e.get<AdbError::ServerUnavailable>());
}

// Lossy UTF-8 writes at most three bytes for each byte it takes.
constexpr std::size_t kMaxText = 3 * adb_client::wire::kMaxRequest;
constexpr std::size_t kMaxSyncText = 3 * adb_client::wire::kMaxSyncFailMessage;

asio::awaitable<void> read_all(tcp::socket& conn, unsigned op) {
  for (;;) {
    switch (op) {
      case 0: {
        auto r = co_await adb_client::wire::read_status(conn);
        if (!r) co_return check_failure(r.error(), kMaxText);
        break;
      }
      case 1: {
        auto r = co_await adb_client::wire::read_length_prefixed(conn);
        if (!r) co_return check_failure(r.error(), 0);
        require(base::is_valid_utf8(*r) && r->size() <= kMaxText);
        break;
      }
      default: {
        auto r = co_await adb_client::wire::read_sync_status(conn);
        if (!r) co_return check_failure(r.error(), kMaxSyncText);
        // The 4 bytes after OKAY are the caller's to read.
        std::array<char, 4> rest;
        auto [ec, n] = co_await asio::async_read(conn, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        break;
      }
    }
  }
}

// The two ends of a socket pair, given to TCP sockets (reads and writes are the same calls): a
// connection per input over loopback TCP would run out of ports in a long run.
void connect_pair(tcp::socket& ours, tcp::socket& server) {
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  ours.assign(tcp::v4(), fds[0]);
  server.assign(tcp::v4(), fds[1]);
}

void wire(unsigned op, std::string_view bytes) {
  static asio::io_context io;
  tcp::socket ours(io), server(io);
  connect_pair(ours, server);
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(server, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
        server.shutdown(tcp::socket::shutdown_send);
      },
      rethrow);
  asio::co_spawn(io, read_all(ours, op), rethrow);
  io.restart();
  io.run();
}

void device_list(std::string_view text) {
  for (const auto& d : adb_client::devices::parse_devices(text)) {
    require(!d.serial.empty() && !has_space(d.serial));
    if (const auto* other = d.state.get<adb_client::DeviceState::Other>()) {
      require(!other->text.empty() && !has_space(other->text));
    }
    for (const auto* field : {&d.usb, &d.product, &d.model, &d.device}) {
      require(!field->has_value() || !has_space(**field));
    }
  }
  for (const auto& s : adb_client::devices::parse_mdns_services(text)) {
    require(s.instance_name.find_first_of("\t\n") == std::string::npos);
    require(!s.service_type.ends_with('.'));
  }
}

void connect_reply(std::string_view text) {
  auto r = adb_client::parse_connect_reply(text);
  if (r) {
    require(text.starts_with("connected to") || text.starts_with("already connected"));
    return;
  }
  const auto* failed = r.error().get<AdbError::Failed>();
  require(failed && failed->text.size() <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
    case 1:
    case 2: wire(data[0] % 5, rest); break;
    case 3: device_list(rest); break;
    default: connect_reply(rest); break;
  }
  return 0;
}
