#pragma once
// An adb host-protocol server whose phones are a script: what the real adb server 29 cannot
// show without a phone (a device list that changes as connects succeed, "host:mdns:services").
// Serves any number of connections at once; device trackers get each new listing.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ScriptedAdb {
public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    Clock::time_point at;
    std::string text;
  };

  ScriptedAdb();
  ~ScriptedAdb();
  ScriptedAdb(const ScriptedAdb&) = delete;
  ScriptedAdb& operator=(const ScriptedAdb&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  // Device lines such as "192.0.2.2:40001\tdevice"; trackers get the new listing.
  void set_devices(std::vector<std::string> lines);
  // As the real server does when a TCP transport dies: the listing changes, trackers hear nothing.
  void set_devices_quietly(std::vector<std::string> lines);
  // The answer to "host:connect:TARGET", and the device line it adds (or replaces by serial).
  void on_connect(std::string target, std::string reply, std::optional<std::string> adds = std::nullopt);
  // Tab-separated lines for "host:mdns:services"; without it that request fails.
  void set_mdns_services(std::optional<std::string> text);

  std::vector<Request> requests() const;
  std::vector<std::string> requests_starting(std::string_view prefix) const;

private:
  struct Connect {
    std::string reply;
    std::optional<std::string> adds;
  };
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket conn);
  boost::asio::awaitable<void> accept_loop();
  std::string listing() const;
  void push_listing();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  mutable std::mutex mutex_;
  std::vector<std::string> devices_;
  std::map<std::string, Connect> connects_;
  std::optional<std::string> mdns_services_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> trackers_;
  std::thread thread_;
};

}  // namespace testing_support
