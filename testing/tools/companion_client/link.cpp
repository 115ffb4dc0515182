/*
 * Runs a TLS client connection from TCP connect through handshake to length-prefixed protobuf
 * frames. Callers go through connect_tcp, then handshake, then read and write. During the
 * handshake OpenSSL calls verify_fingerprint, which finds its Link through the SSL object and
 * leaves the fingerprint it saw there. A watchdog timer closes the socket on expiry, and failure
 * then reports the limit instead of the resulting socket error.
 */
#include "link.hpp"

#include "helpers.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>

namespace companion_client {

Link::Link(asio::any_io_executor ex, ssl::context& ctx, std::string expected_fp)
    : tls_(ex, ctx), expected_fp_(std::move(expected_fp)), lock_(ex, 1), watchdog_(ex) {
  // The verify callback gets back to this object through the stored pointer, so the Link must stay
  // at its address.
  SSL_set_ex_data(tls_.native_handle(), link_index(), this);
}

int Link::link_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void Link::arm(double seconds, std::string what) {
  // Setting a new expiry cancels the earlier wait, so one limit is active at a time; the cancelled
  // handler returns on its error without closing anything.
  watchdog_.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  watchdog_.async_wait([this, what = std::move(what)](error_code ec) {
    if (ec) return;
    expired_ = what;
    close();
  });
}

Failure Link::failure(std::string text, const error_code& ec) const {
  if (!expired_.empty()) return {kConnection, "timed out " + expired_};
  return {kConnection, text + ": " + ec.message()};
}

awaitable<void> Link::connect_tcp(const Target& t, int receive_buffer) {
  tcp::resolver resolver(tls_.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
  if (rec) throw Failure{kConnection, "cannot resolve " + t.host + ": " + rec.message()};
  // This error stands if the resolver gives no endpoints and the loop never runs.
  error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    // Drops the socket of the previous failed attempt, since open fails on one that is already
    // open.
    close();
    socket().open(entry.endpoint().protocol());
    if (!t.source.empty()) {
      error_code bad;
      const auto from = asio::ip::make_address(t.source, bad);
      // Port 0 lets the system pick the local port. A bad address skips the bind and shares its
      // error path.
      if (!bad) socket().bind(tcp::endpoint(from, 0), bad);
      if (bad) throw Failure{kConnection, "cannot connect from " + t.source + ": " + bad.message()};
    }
    // Set before connecting because TCP agrees its window scaling while the connection is set up.
    if (receive_buffer > 0) socket().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    arm(t.timeout, "connecting");
    std::tie(ec) = co_await socket().async_connect(entry.endpoint(), use_tuple);
    disarm();
    if (!ec) break;
  }
  if (ec) throw failure("connect to " + t.host + ":" + t.port, ec);
  socket().set_option(tcp::no_delay(true));
}

awaitable<void> Link::handshake(const Target& t) {
  arm(t.timeout, "in the TLS handshake");
  auto [ec] = co_await tls_.async_handshake(ssl::stream_base::client, use_tuple);
  disarm();
  // Checked before ec: a rejected certificate also fails the handshake, and would otherwise end
  // the run with kConnection instead of kFingerprint.
  if (!seen_fp_.empty() && seen_fp_ != expected_fp_)
    throw Failure{kFingerprint, "certificate fingerprint mismatch: expected " + expected_fp_ + ", got " + seen_fp_};
  if (ec) throw failure("TLS handshake", ec);
}

awaitable<void> Link::write(const v1::Envelope& env) {
  // The channel holds one element, so it works as a mutex: a second writer suspends here until the
  // first takes its element out. frame_ is shared and may only be touched after this.
  co_await lock_.async_send(error_code{}, asio::use_awaitable);
  // ByteSizeLong also fills the cached sizes that the serialization below relies on.
  const auto size = env.ByteSizeLong();
  frame_.resize(4 + size);
  put_length(frame_.data(), static_cast<std::uint32_t>(size));
  env.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(frame_.data() + 4));
  auto [ec, n] = co_await asio::async_write(tls_, asio::buffer(frame_), use_tuple);
  bytes_out_ += n;
  // Released before the throw, so a failed write doesn't leave other writers waiting.
  lock_.try_receive([](error_code) {});
  if (ec) throw failure("write", ec);
}

// Sends the bytes as given, with no length prefix, under the same lock as write.
awaitable<void> Link::write_raw(std::string bytes) {
  co_await lock_.async_send(error_code{}, asio::use_awaitable);
  auto [ec, n] = co_await asio::async_write(tls_, asio::buffer(bytes), use_tuple);
  bytes_out_ += n;
  lock_.try_receive([](error_code) {});
  if (ec) throw failure("write", ec);
}

awaitable<bool> Link::read(v1::Envelope& env) {
  std::array<unsigned char, 4> head{};
  auto [ec, n] = co_await asio::async_read(tls_, asio::buffer(head), use_tuple);
  bytes_in_ += n;
  // An end of stream counts as normal only before the first header byte and if the watchdog did
  // not cause it; after 1 to 3 bytes the frame is truncated.
  if (ec && n == 0 && (ec == asio::error::eof || ec == ssl::error::stream_truncated) && expired_.empty())
    co_return false;
  if (ec) throw failure(n == 0 ? "read" : "read (truncated frame)", ec);
  // Big-endian: 00 00 01 02 announces 258 bytes.
  const std::uint32_t size = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
  // Checked before the resize, so an announced length can't make the buffer grow past kMaxBody.
  if (size > kMaxBody) throw Failure{kRefused, "frame of " + std::to_string(size) + " bytes announced"};
  body_.resize(size);
  auto [bec, bn] = co_await asio::async_read(tls_, asio::buffer(body_), use_tuple);
  bytes_in_ += bn;
  if (bec) throw failure("read (truncated frame)", bec);
  if (!env.ParseFromArray(body_.data(), static_cast<int>(body_.size())))
    throw Failure{kRefused, "undecodable frame of " + std::to_string(size) + " bytes"};
  co_return true;
}

void Link::finish_sending() {
  error_code ignored;
  // Closes only the sending direction of the TCP socket, so read can still receive.
  socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void Link::close() {
  error_code ignored;
  socket().close(ignored);
}

void Link::reset() {
  error_code ignored;
  // Zero linger has to be set before close, which then discards unsent data and sends a reset.
  socket().set_option(asio::socket_base::linger(true, 0), ignored);
  close();
}

void Link::put_length(char* out, std::uint32_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

namespace {

// Replaces the chain check: the only certificate we trust is the one with the pinned fingerprint.
int verify_fingerprint(X509_STORE_CTX* store, void*) {
  auto* ssl_conn = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* link = static_cast<Link*>(SSL_get_ex_data(ssl_conn, Link::link_index()));
  X509* cert = X509_STORE_CTX_get0_cert(store);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md.data(), &n) != 1) return 0;
  link->set_seen_fp(to_hex(std::string_view(reinterpret_cast<const char*>(md.data()), n)));
  // A plain string comparison against lowercase hex, so an expected fingerprint in uppercase never
  // matches.
  if (link->seen_fp() == link->expected_fp()) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

std::unique_ptr<ssl::context> make_tls_context() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  // With peer verification on, a 0 from the callback ends the handshake; without it the client
  // would carry on.
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_cert_verify_callback(ctx->native_handle(), verify_fingerprint, nullptr);
  return ctx;
}

}  // namespace companion_client
