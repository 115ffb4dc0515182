#pragma once
// Debian's adb server on a free loopback port of its own, started with
// "adb -P PORT start-server" and stopped with "adb -P PORT kill-server".
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// A port free at the moment of asking, never 5037 nor one of 5555-5585 that adb probes.
std::uint16_t free_port();

class RealAdbServer {
public:
  RealAdbServer();
  ~RealAdbServer();
  RealAdbServer(const RealAdbServer&) = delete;
  RealAdbServer& operator=(const RealAdbServer&) = delete;

  std::uint16_t port() const { return port_; }
  boost::asio::ip::tcp::endpoint endpoint() const;

private:
  // Found once, so a test that later points PATH at a stub still stops the real server.
  std::string program_;
  std::uint16_t port_;
};

// Runs `adb` (or `program`) with these arguments, its output discarded; the exit status.
int run_adb(const std::vector<std::string>& args, const std::string& program = "adb");

// The absolute path of `name` on PATH; `name` itself when it is not there.
std::string find_on_path(const std::string& name);

}  // namespace test_support
