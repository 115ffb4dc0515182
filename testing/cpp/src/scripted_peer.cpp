/*
 * Runs a test's handler against real client connections on a loopback port that the system picks.
 * The constructor binds and then starts a thread that accepts connections and hands them to the
 * handler one after another; the destructor raises the stop flag, shuts the sockets down to wake
 * that thread, and joins it. The free functions are what handlers script with: requests led by
 * four hex digits, OKAY and FAIL answers, and packets of an id and a number.
 */
#include "test_support/scripted_peer.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include <stdexcept>

namespace test_support {

ScriptedPeer::ScriptedPeer(Handler handler)
    : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  endpoint_ = acceptor_.local_endpoint();
  // Started last: the port is already bound and endpoint_ already written when the thread begins.
  thread_ = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stopping_ = true;
  // Unblocks a handler still reading, then the accept.
  if (const int fd = current_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  thread_.join();
}

void ScriptedPeer::serve() {
  while (!stopping_) {
    tcp::socket conn(io_);
    boost::system::error_code ec;
    acceptor_.accept(conn, ec);
    if (ec || stopping_) return;
    ++connections_;
    current_fd_ = conn.native_handle();
    try {
      handler_(conn);
    } catch (const std::exception&) {
      // The client went away in the middle of the script; the test judges what it saw.
    }
    current_fd_ = -1;
  }
}

std::string read_exactly(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  asio::read(s, asio::buffer(out));
  return out;
}

std::string read_request(tcp::socket& s) {
  const std::string prefix = read_exactly(s, 4);
  // The prefix is hexadecimal: "000c" makes this read 12 bytes.
  return read_exactly(s, std::stoul(prefix, nullptr, 16));
}

void write_bytes(tcp::socket& s, std::string_view bytes) { asio::write(s, asio::buffer(bytes)); }

void send_okay(tcp::socket& s) { write_bytes(s, "OKAY"); }

void send_fail(tcp::socket& s, std::string_view message) {
  write_bytes(s, "FAIL");
  send_prefixed(s, message);
}

void send_prefixed(tcp::socket& s, std::string_view text) {
  // Four hex digits hold lengths up to 65535; a text of 12 bytes is led by "000c".
  write_bytes(s, fmt::format("{:04x}", text.size()));
  write_bytes(s, text);
}

std::string read_to_end(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

SyncPacket read_sync_packet(tcp::socket& s) {
  SyncPacket p;
  p.id = read_exactly(s, 4);
  const std::string word = read_exactly(s, 4);
  p.number = 0;
  // Little-endian, so the last byte goes in first: 05 01 00 00 gives 0x0105, which is 261.
  for (int i = 3; i >= 0; --i) p.number = p.number << 8 | static_cast<unsigned char>(word[i]);
  // The number of a DONE packet is not a length, and no payload follows it.
  if (p.id != "DONE") p.payload = read_exactly(s, p.number);
  return p;
}

}  // namespace test_support
