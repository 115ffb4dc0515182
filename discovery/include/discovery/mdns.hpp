#pragma once
// Browsing the wireless-debugging services over multicast DNS. The Avahi client runs on its
// own thread; each browsed type feeds a forwarder task that turns the library's events into
// `MdnsEvent` values on one bounded channel.
#include "base/result.hpp"
#include "base/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace discovery::mdns {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

enum class ServiceKind { Connect, Pairing };

inline constexpr std::string_view CONNECT_SERVICE = "_adb-tls-connect._tcp.local.";
inline constexpr std::string_view PAIRING_SERVICE = "_adb-tls-pairing._tcp.local.";

std::string_view service_type(ServiceKind kind);

struct MdnsEvent {
  struct Resolved {
    std::string instance;
    tcp::endpoint addr;
    bool pairing = false;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };
  struct Removed {
    std::string instance;
    bool pairing = false;
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  // avahi-daemon went away: nothing is browsed until it is back, and the browse goes on then.
  struct DaemonGone {
    friend bool operator==(const DaemonGone&, const DaemonGone&) = default;
  };
  struct DaemonBack {
    friend bool operator==(const DaemonBack&, const DaemonBack&) = default;
  };
  std::variant<Resolved, Removed, DaemonGone, DaemonBack> value;
  friend bool operator==(const MdnsEvent&, const MdnsEvent&) = default;
};

// What the mDNS library reports for one browsed type. Full names and types are written
// with their domain and trailing dot ("name._adb-tls-connect._tcp.local.").
struct ServiceEvent {
  struct SearchStarted {
    std::string type;
  };
  struct Found {
    std::string type;
    std::string fullname;
  };
  // Every address the service has on any interface, with its current port.
  struct Resolved {
    std::string type;
    std::string fullname;
    std::vector<asio::ip::address> addresses;
    std::uint16_t port = 0;
  };
  struct Removed {
    std::string type;
    std::string fullname;
  };
  struct AllForNow {
    std::string type;
  };
  // The library lost avahi-daemon; once it is back the type is browsed again and its services
  // are found anew.
  struct DaemonGone {
    std::string type;
  };
  struct DaemonBack {
    std::string type;
  };
  std::variant<SearchStarted, Found, Resolved, Removed, AllForNow, DaemonGone, DaemonBack> value;
};

// An error of the mDNS library, shown as "mDNS: " and its reason.
class MdnsError {
public:
  explicit MdnsError(std::string reason) : text_(std::move(reason)) {}
  // Avahi's text for `code`, except that a missing avahi-daemon is named: Avahi's own
  // "Daemon not running" reads as if our daemon were meant.
  static MdnsError from_avahi(int code);
  std::string display() const { return "mDNS: " + text_; }
  // Without the prefix, for lines that name mDNS themselves.
  const std::string& reason() const { return text_; }
  std::vector<std::string> causes() const { return {}; }

private:
  std::string text_;
};

using EventReceiver = base::Receiver<MdnsEvent>;
using EventSender = base::Sender<MdnsEvent>;
using ServiceStream = base::Receiver<ServiceEvent>;

inline constexpr std::size_t EVENT_CAPACITY = 32;

class Daemon;

// One running instance of the mDNS library. Dropping it shuts the library down.
class MdnsHandle {
public:
  explicit MdnsHandle(std::unique_ptr<Daemon> daemon);
  MdnsHandle(MdnsHandle&&) noexcept;
  MdnsHandle& operator=(MdnsHandle&&) noexcept;
  ~MdnsHandle();

  Daemon& daemon() { return *daemon_; }

private:
  std::unique_ptr<Daemon> daemon_;
};

base::Result<MdnsHandle, MdnsError> new_daemon();

// Starts one forwarder per kind on `executor`; all feed the returned receiver, which owns them.
base::Result<EventReceiver, MdnsError> browse(const asio::any_io_executor& executor, MdnsHandle& handle,
                                              std::span<const ServiceKind> kinds);

asio::awaitable<void> forward(ServiceStream stream, EventSender tx);

std::optional<MdnsEvent> convert(const ServiceEvent& event);

// Stops the library's thread and waits for it. Never call it from one of the library's callbacks.
void shutdown(Daemon& daemon);

std::optional<std::string> serial_from_instance(std::string_view instance);

}  // namespace discovery::mdns
