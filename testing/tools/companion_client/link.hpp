#pragma once
// One TLS connection carrying frames, with the computer's certificate pinned by its fingerprint.
#include "common.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

namespace companion_client {

namespace ssl = asio::ssl;

struct Target {
  std::string host;
  std::string port;
  double timeout;
  std::string source;  // the local address to connect from; empty: the system's choice
};

class Link {
 public:
  Link(asio::any_io_executor ex, ssl::context& ctx, std::string expected_fp);

  // Asio keeps its own pointer in the connection's app data, so ours has an index of its own.
  static int link_index();

  tcp::socket& socket() { return tls_.next_layer(); }
  const std::string& seen_fp() const { return seen_fp_; }
  const std::string& expected_fp() const { return expected_fp_; }
  void set_seen_fp(std::string fp) { seen_fp_ = std::move(fp); }
  std::uint64_t bytes_out() const { return bytes_out_; }
  std::uint64_t bytes_in() const { return bytes_in_; }

  // A time limit for what follows: when it passes the socket is closed, so every pending
  // operation fails, and the failure is reported as the limit.
  void arm(double seconds, std::string what);
  void disarm() { watchdog_.cancel(); }

  Failure failure(std::string text, const error_code& ec) const;

  // receive_buffer: a socket receive buffer size to set before connecting, 0 for the default.
  awaitable<void> connect_tcp(const Target& t, int receive_buffer = 0);

  awaitable<void> handshake(const Target& t);

  std::string tls_version() { return SSL_get_version(tls_.native_handle()); }

  // One frame per call; frames of concurrent writers never interleave.
  awaitable<void> write(const v1::Envelope& env);

  awaitable<void> write_raw(std::string bytes);

  // Whether a frame was read; false at the end of the stream between frames.
  awaitable<bool> read(v1::Envelope& env);

  // Sends our end of the stream after the last frame; the computer's reply comes after it.
  void finish_sending();

  void close();

  // Abortive close: the computer sees a connection reset instead of an end of stream.
  void reset();

  static void put_length(char* out, std::uint32_t n);

 private:
  ssl::stream<tcp::socket> tls_;
  std::string expected_fp_;
  std::string seen_fp_;
  asio::experimental::channel<void(error_code)> lock_;
  asio::steady_timer watchdog_;
  std::string expired_;
  std::string frame_;
  std::string body_;
  std::uint64_t bytes_out_ = 0;
  std::uint64_t bytes_in_ = 0;
};

// A client context for TLS 1.3 that trusts only the pinned certificate.
std::unique_ptr<ssl::context> make_tls_context();

}  // namespace companion_client
