#pragma once
// The reconnect supervisor: keeps every known phone connected to the adb server over
// wireless debugging, with a back-off per phone, and publishes each phone's status.
// The state and its planning are pure functions of the inputs and an injected `now`;
// `discovery::supervisor::run` is the task that feeds them and carries out the plans.
#include "adb_client/client.hpp"
#include "adb_client/devices.hpp"
#include "base/channel.hpp"
#include "discovery/mdns.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace discovery::supervisor {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct ReconnectStatus {
  struct Adb {
    adb_client::DeviceState state;
    friend bool operator==(const Adb&, const Adb&) = default;
  };
  struct Online {
    adb_client::Transport transport;
    friend bool operator==(const Online&, const Online&) = default;
  };
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Unseen {
    friend bool operator==(const Unseen&, const Unseen&) = default;
  };
  std::variant<Adb, Online, Connecting, Unseen> value;
  friend bool operator==(const ReconnectStatus&, const ReconnectStatus&) = default;
};

using StatusMap = std::map<std::string, ReconnectStatus>;
using StatusSender = base::WatchSender<StatusMap>;
using StatusReceiver = base::WatchReceiver<StatusMap>;

struct Backoff {
  Clock::duration delay;
  Clock::time_point next_attempt;
  friend bool operator==(const Backoff&, const Backoff&) = default;
};

inline constexpr Clock::duration FIRST_DELAY = std::chrono::seconds(1);
inline constexpr Clock::duration MAX_DELAY = std::chrono::seconds(60);

// Which listed devices are one serial's phone.
struct DeviceMatcher {
  std::string serial;
  std::vector<std::string> addrs;  // "host:port" of its advertised and of its connected endpoint

  bool matches(const adb_client::AdbDevice& device) const;
};

struct PlanStep {
  struct DropStale {
    tcp::endpoint addr;
    friend bool operator==(const DropStale&, const DropStale&) = default;
  };
  struct Connect {
    std::string serial;
    tcp::endpoint addr;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  std::variant<DropStale, Connect> value;
  friend bool operator==(const PlanStep&, const PlanStep&) = default;
};

class Supervisor {
public:
  static Supervisor from_known(std::span<const std::string> serials);

  void add_known(const std::string& serial);
  // Forgets the phone: no more connects, no status.
  void remove_known(const std::string& serial);
  void on_mdns_event(const discovery::mdns::MdnsEvent& event);
  void set_devices(std::vector<adb_client::AdbDevice> devices);
  void record_attempt(const std::string& serial, const tcp::endpoint& addr, bool success, Clock::time_point now);

  DeviceMatcher device_matcher(const std::string& serial) const;
  bool all_online() const;
  ReconnectStatus status(const std::string& serial) const;
  StatusMap snapshot() const;
  // The steps to carry out now, in order; their serials count as in flight until recorded.
  std::vector<PlanStep> plan(Clock::time_point now);

  // Replaces the watched map only when the snapshot differs, and only then wakes readers.
  static bool publish(StatusSender& sender, const Supervisor& supervisor);

  const std::set<std::string>& known() const { return known_; }
  const std::vector<adb_client::AdbDevice>& device_list() const { return device_list_; }
  const std::map<std::string, tcp::endpoint>& endpoints() const { return endpoints_; }
  const std::map<std::string, tcp::endpoint>& connected() const { return connected_; }
  const std::map<std::string, Backoff>& backoff() const { return backoff_; }
  const std::set<std::string>& in_flight() const { return in_flight_; }

private:
  bool online(const DeviceMatcher& matcher) const;

  std::vector<adb_client::AdbDevice> device_list_;
  std::set<std::string> known_;
  std::map<std::string, tcp::endpoint> endpoints_;
  std::map<std::string, tcp::endpoint> connected_;
  std::map<std::string, Backoff> backoff_;
  std::set<std::string> in_flight_;
};

bool is_connect_service(const adb_client::MdnsService& service);

// A connect succeeded when adb connected now, or answered "already connected" for a phone
// that a fresh listing shows online: an offline or unauthorized phone stays backed off.
bool connect_succeeded(adb_client::ConnectOutcome outcome, const DeviceMatcher& matcher,
                       const std::vector<adb_client::AdbDevice>& fresh_listing);

// A change of the known phones sent to a running supervisor.
struct KnownChange {
  enum class Kind { Add, Remove };
  Kind kind = Kind::Add;
  std::string serial;
  friend bool operator==(const KnownChange&, const KnownChange&) = default;
};

// One wait of the run loop.
struct Input {
  struct Mdns {
    std::optional<discovery::mdns::MdnsEvent> event;  // empty: the mDNS channel ended
  };
  struct Devices {
    std::optional<std::vector<adb_client::AdbDevice>> list;  // empty: no tracking
  };
  struct Tick {};
  std::variant<Mdns, Devices, KnownChange, Tick> value;
};

// What the run loop waits on. An absent receiver never becomes ready, except the device
// listings, whose absence is reported at once.
struct Inputs {
  std::optional<discovery::mdns::EventReceiver> mdns;
  std::optional<base::Receiver<std::vector<adb_client::AdbDevice>>> devices;
  base::Receiver<KnownChange> known;
  bool known_open = true;
  Clock::time_point next_tick;
  // Taken by a wait that another input beat; handed out before anything else.
  std::deque<Input> taken;
};

inline constexpr Clock::duration TICK = std::chrono::seconds(2);

// Checks the inputs in circular order from `start` (0 mDNS, 1 listings, 2 known changes,
// 3 tick) and takes the first ready one, else waits for whichever comes first.
asio::awaitable<Input> next_input(Inputs& inputs, unsigned start);

// Runs until cancelled.
asio::awaitable<void> run(adb_client::AdbClient adb, std::vector<std::string> known,
                          base::Receiver<KnownChange> changes, StatusSender status);

}  // namespace discovery::supervisor
