#pragma once
// An adb host-protocol server for what Debian's adb server cannot show without a phone: a
// device list that changes as connects succeed, "host:mdns:services", pairing, shell and sync
// services, failing forwards. A request set with `on` is answered by its handler; the device
// requests, connects and disconnects are answered from the scripted phones; any other
// request gets FAIL "unknown host service", as the real server answers it. Each connection
// is served on a thread of its own, so device trackers stay open beside other requests and
// get each new listing.
#include "test_support/scripted_peer.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

class ScriptedAdb {
public:
  // Answers one request. Returns true when the client speaks on after the answer (a
  // "host:transport:" request is followed by the service request on the same connection).
  using Reply = std::function<bool(tcp::socket&)>;

  ScriptedAdb();
  ~ScriptedAdb();
  ScriptedAdb(const ScriptedAdb&) = delete;
  ScriptedAdb& operator=(const ScriptedAdb&) = delete;

  tcp::endpoint endpoint() const { return endpoint_; }

  void on(std::string request, Reply reply);
  // Common answers.
  void reply_okay_text(std::string request, std::string text);
  void reply_fail(std::string request, std::string message);
  // "host:transport:SERIAL" answered OKAY, the client continuing on the connection.
  void accept_transport(std::string serial);

  // Device lines such as "192.0.2.2:40001\tdevice"; trackers get the new listing.
  void set_devices(std::vector<std::string> lines);
  // As the real server does when a TCP transport dies: the listing changes, trackers hear nothing.
  void set_devices_quietly(std::vector<std::string> lines);
  // The answer to "host:connect:TARGET", and the device line it adds (or replaces by serial).
  void on_connect(std::string target, std::string reply, std::optional<std::string> adds = std::nullopt);
  // Tab-separated lines for "host:mdns:services"; without it that request fails.
  void set_mdns_services(std::optional<std::string> text);

  std::vector<std::string> requests() const;
  std::vector<std::string> requests_starting(std::string_view prefix) const;

private:
  struct Connect {
    std::string reply;
    std::optional<std::string> adds;
  };
  void accept_loop();
  void serve(tcp::socket conn);
  // The scripted phones' answer to `request`; false when they have none. Sets `changed` when
  // the listing changed and `track` when the connection becomes a tracker.
  bool answer_locked(const std::string& request, std::string& answer, bool& changed, bool& track);
  std::string listing_locked() const;
  void push_listing();

  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> devices_;
  std::map<std::string, Connect> connects_;
  std::optional<std::string> mdns_services_;
  std::vector<std::string> requests_;
  std::set<int> open_fds_;
  std::set<tcp::socket*> trackers_;
  std::vector<std::thread> connections_;
  std::thread accept_thread_;
};

}  // namespace test_support
