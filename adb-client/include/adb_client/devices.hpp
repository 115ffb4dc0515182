#pragma once
// The adb server's view of the phones: device listings, wireless-debugging services
// and connect replies, with the parsers of the server's text replies.
#include "adb_client/error.hpp"
#include "base/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace adb_client {

struct DeviceState {
  struct Device {
    bool operator==(const Device&) const = default;
  };
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
  };
  struct Authorizing {
    bool operator==(const Authorizing&) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Recovery {
    bool operator==(const Recovery&) const = default;
  };
  struct Sideload {
    bool operator==(const Sideload&) const = default;
  };
  struct Bootloader {
    bool operator==(const Bootloader&) const = default;
  };
  // The server's explanation that follows "no permissions".
  struct NoPermissions {
    std::string text;
    bool operator==(const NoPermissions&) const = default;
  };
  // Any other state word, as received.
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  using Variant = std::variant<Device, Offline, Unauthorized, Authorizing, Connecting, Recovery, Sideload, Bootloader,
                               NoPermissions, Other>;

  Variant v;

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
  bool operator==(const DeviceState&) const = default;
};

enum class Transport { Usb, Tcp, Mdns, Emulator };

// Exactly the variant name.
std::string_view debug_text(Transport t);

struct AdbDevice {
  std::string serial;
  DeviceState state;
  std::optional<std::string> usb;
  std::optional<std::string> product;
  std::optional<std::string> model;
  std::optional<std::string> device;
  std::optional<std::uint64_t> transport_id;

  Transport transport() const;
  bool is_online() const { return state.is<DeviceState::Device>(); }

  friend bool operator==(const AdbDevice&, const AdbDevice&) = default;
};

struct MdnsService {
  std::string instance_name;
  std::string service_type;  // trailing dots removed
  boost::asio::ip::tcp::endpoint address;

  friend bool operator==(const MdnsService&, const MdnsService&) = default;
};

enum class ConnectOutcome { Connected, AlreadyConnected };

// A reply to "host:connect:": success forms, else Failed with the trimmed reply.
base::Result<ConnectOutcome, AdbError> parse_connect_reply(std::string_view reply);

namespace devices {

std::vector<AdbDevice> parse_devices(std::string_view text);
std::optional<AdbDevice> parse_device_line(std::string_view line);
std::vector<MdnsService> parse_mdns_services(std::string_view text);

}  // namespace devices

}  // namespace adb_client
