/*
 * Works out which adb server the client talks to from the ADB_SERVER_SOCKET environment variable.
 * The text after "tcp:" is first tried as a literal IPv4 or bracketed IPv6 address, and only when
 * that fails does it go to the blocking system resolver. The resulting endpoints are narrowed to
 * one, with IPv4 preferred. Malformed values and failed lookups come back as errors rather than
 * exceptions.
 */
#include "adb_client/server_env.hpp"

#include "base/text.hpp"

#include <netdb.h>

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace adb_client {

namespace {

using adb_client::tcp;
namespace ip = boost::asio::ip;

// The whole text must be a decimal number that fits 16 bits: "5555" passes, while "", "5555x" and
// "65536" give nothing. `port` is read only after `from_chars` has reported success.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "1.2.3.4:5" or "[::1]:5", which need no lookup.
std::optional<tcp::endpoint> literal_endpoint(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:5", `close` is 4, so the address is the 3 characters from index 1 and the port
    // starts at index 6.
    const auto addr = ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(addr, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto addr = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(addr, *port);
}

// Resolves "host:port" with the system resolver.
base::Result<std::vector<tcp::endpoint>, base::Error> resolve(std::string_view text) {
  if (auto literal = literal_endpoint(text)) return std::vector<tcp::endpoint>{*literal};
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::unexpected(base::Error("invalid socket address"));
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return base::unexpected(base::Error("invalid port value"));
  const std::string host(text.substr(0, colon));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return base::unexpected(base::Error(std::string("failed to lookup address information: ") + why));
  }
  std::vector<tcp::endpoint> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // The resolver got no service name, so its own port fields are unset and the parsed port is
      // used. `address_v4` takes a host-order number, hence `ntohl`.
      out.emplace_back(ip::address_v4(ntohl(sa->sin_addr.s_addr)), *port);
    } else if (a->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sa->sin6_addr.s6_addr, bytes.size());
      // The scope id names the interface of a link-local address; without it such an address could
      // not be connected to.
      out.emplace_back(ip::address_v6(bytes, sa->sin6_scope_id), *port);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

// Returns the first IPv4 address wherever it stands in the list, or else the first entry. The list
// must not be empty, because `front()` on an empty span is undefined; `adb_server_from_env` checks
// this before the call.
tcp::endpoint pick_address(std::span<const tcp::endpoint> addresses) {
  for (const auto& a : addresses) {
    if (a.address().is_v4()) return a;
  }
  return addresses.front();
}

base::Result<adb_client::AdbClient, base::Error> adb_server_from_env() {
  const char* raw = std::getenv("ADB_SERVER_SOCKET");
  // A variable that is unset or not valid UTF-8 selects the default client; other text without the
  // "tcp:" prefix is an error.
  if (!raw || !base::is_valid_utf8(raw)) return adb_client::AdbClient();
  const std::string_view value(raw);
  if (!value.starts_with("tcp:")) {
    return base::unexpected(base::Error("ADB_SERVER_SOCKET must be tcp:<host>:<port>"));
  }
  auto addresses = resolve(value.substr(4));
  if (!addresses) return base::unexpected(std::move(addresses).error());
  if (addresses->empty()) return base::unexpected(base::Error("ADB_SERVER_SOCKET does not resolve"));
  return adb_client::AdbClient(pick_address(*addresses));
}

}  // namespace adb_client
