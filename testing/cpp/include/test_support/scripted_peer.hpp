#pragma once
// A TCP peer on 127.0.0.1 that plays a script: each accepted connection is handed, one
// after another, to a blocking handler on the peer's own thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ScriptedPeer {
public:
  using Handler = std::function<void(tcp::socket&)>;

  explicit ScriptedPeer(Handler handler);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  tcp::endpoint endpoint() const { return endpoint_; }
  int connections() const { return connections_; }

private:
  void serve();

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> current_fd_{-1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Blocking helpers for handlers.
std::string read_exactly(tcp::socket& s, std::size_t n);
// One host request: 4 hex digits and the payload.
std::string read_request(tcp::socket& s);
void write_bytes(tcp::socket& s, std::string_view bytes);
// "OKAY"; "FAIL" with a message; a text behind its 4 hex digits.
void send_okay(tcp::socket& s);
void send_fail(tcp::socket& s, std::string_view message);
void send_prefixed(tcp::socket& s, std::string_view text);
// Reads until the other side closes.
std::string read_to_end(tcp::socket& s);

struct SyncPacket {
  std::string id;
  std::uint32_t number;  // payload length, or DONE's time stamp
  std::string payload;
};
SyncPacket read_sync_packet(tcp::socket& s);

}  // namespace test_support
