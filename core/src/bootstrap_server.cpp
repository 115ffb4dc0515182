/*
 * Talks to the server on the phone in two ways: short probes through the forwarded control port,
 * and a watcher that logs its output. probe_server races ping_server against a time limit and
 * yields the version the server announced. watch_server_output reads the stream into a bounded
 * buffer, and take_server_line cuts that buffer into lines or pieces until the stream ends.
 */
#include "core/bootstrap.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "proto/frame.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

namespace core::bootstrap {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

auto& phone_log = base::log::target("phone");

// Covers the whole exchange: connecting, sending the ping and reading up to the pong.
constexpr auto kProbeLimit = std::chrono::milliseconds(500);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Returns nothing when more bytes are needed, so the caller repeats it until then and reads again.
// Once the stream has ended, an unfinished last line is returned as it is.
std::optional<std::string> take_server_line(std::string& buffer, bool ended) {
  const std::string_view window = std::string_view(buffer).substr(0, kMaxServerLine + 2);
  const auto feed = window.find('\n');
  std::string_view text = feed == std::string_view::npos ? window : window.substr(0, feed);
  // A carriage return goes with the line feed behind it, which may not have arrived yet.
  if (text.ends_with('\r') && (feed != std::string_view::npos || !ended)) text.remove_suffix(1);
  if (text.size() <= kMaxServerLine) {
    if (feed != std::string_view::npos) {
      std::string line(text);
      buffer.erase(0, feed + 1);
      return line;
    }
    if (!ended || buffer.empty()) return std::nullopt;
    return std::exchange(buffer, {});
  }
  // Too long: cut, but not inside a UTF-8 sequence that starts within the last three bytes.
  std::size_t cut = kMaxServerLine;
  for (std::size_t back = 1; back <= 3; ++back) {
    // If the last byte before the cut is 0xE2, which opens a three-byte sequence, the cut moves
    // back by one. If 0xE2 is third from the end, the sequence is complete and the cut stays.
    const auto c = static_cast<unsigned char>(text[cut - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > back) cut -= back;
    break;
  }
  std::string piece = buffer.substr(0, cut);
  buffer.erase(0, cut);
  return piece;
}

// A bare connection proves nothing, since adb itself accepts it on the local port; only the pong
// with our nonce does. The version comes from a hello that must arrive before that pong, otherwise
// the result is empty. Other frames are skipped.
asio::awaitable<std::optional<std::string>> ping_server(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  proto::Envelope ping;
  ping.mutable_ping()->set_nonce(PROBE_NONCE);
  if (!co_await proto::write_frame(socket, ping)) co_return std::nullopt;
  std::optional<std::string> version;
  while (true) {
    auto frame = co_await proto::read_frame(socket);
    if (!frame || !*frame) co_return std::nullopt;
    const auto& envelope = **frame;
    if (envelope.has_hello()) {
      version = envelope.hello().component_version();
    } else if (envelope.has_pong() && envelope.pong().nonce() == PROBE_NONCE) {
      co_return version;
    }
  }
}

asio::awaitable<std::optional<std::string>> probe_server(std::uint16_t port) {
  // The first to finish cancels the other. A failed ping returns empty rather than throwing, so a
  // refused connection ends the race without waiting for the limit.
  auto outcome = co_await (ping_server(port) || sleep_for(kProbeLimit));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

asio::awaitable<void> watch_server_output(tcp::socket stream) {
  // Never more than a piece and a line end ("\r\n") waits here, however long the line.
  std::string buffer;
  buffer.reserve(kMaxServerLine + 2);
  bool ended = false;
  while (true) {
    while (auto line = take_server_line(buffer, ended)) {
      TQ_INFO(phone_log, base::printable(base::lossy_utf8(*line)));
    }
    if (ended) break;
    const std::size_t filled = buffer.size();
    buffer.resize(kMaxServerLine + 2);
    // There is room for at least one byte: the loop above stops with at most kMaxServerLine + 1
    // bytes left in the buffer.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled),
                                                   asio::as_tuple(asio::use_awaitable));
    buffer.resize(filled + n);
    // A cancelled read means the watcher was stopped, not that the server ended, so no exit is
    // logged.
    if (ec == asio::error::operation_aborted) co_return;
    // Any other error ends the stream, but the loop runs once more to log what is left in the
    // buffer.
    ended = static_cast<bool>(ec);
  }
  TQ_INFO(phone_log, "server exited");
}

}  // namespace core::bootstrap
