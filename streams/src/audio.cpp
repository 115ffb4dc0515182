/*
 * Opens a loopback TCP connection, sends a four-byte zero request and then turns the incoming
 * bytes into little-endian 16-bit samples. A read can end in the middle of a sample, so the odd
 * byte waits in AudioStream::carry and goes in front of the next read. Failures come back as an
 * Error value, with the end of the stream kept apart from other socket errors.
 */
#include "streams/audio.hpp"

#include "base/overload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace streams::audio {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string Error::display() const {
  return std::visit(base::Overload{
                        [](const Io& e) { return "audio: " + e.error.message(); },
                        [](const Closed&) -> std::string { return "audio stream closed by the phone"; },
                    },
                    variant());
}

std::vector<std::string> Error::causes() const {
  return std::visit(base::Overload{
                        [](const Io& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const auto&) { return std::vector<std::string>{}; },
                    },
                    variant());
}

asio::awaitable<Result<AudioStream>> connect(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (ec) co_return base::unexpected(Error(Error::Io{ec}));
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return base::unexpected(Error(Error::Io{ec}));
  const std::array<std::uint8_t, 4> request{};
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  (void)n;
  if (wec) co_return base::unexpected(Error(Error::Io{wec}));
  co_return AudioStream{std::move(socket), std::nullopt};
}

std::vector<std::int16_t> split_samples(std::span<const std::uint8_t> bytes, std::optional<std::uint8_t>& carry) {
  // The old carry is lost here, so the caller must already have put it in front of bytes, as
  // read_chunk does. Five bytes give two samples and the fifth becomes the new carry.
  carry.reset();
  if (bytes.size() % 2) carry = bytes.back();
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return samples;
}

asio::awaitable<Result<std::vector<std::int16_t>>> read_chunk(AudioStream& stream) {
  // The extra byte is room for the carry; without a carry the read may fill it too.
  std::array<std::uint8_t, kChunkBytes + 1> buffer{};
  std::size_t start = 0;
  if (stream.carry) {
    buffer[0] = *stream.carry;
    stream.carry.reset();
    start = 1;
  }
  auto [ec, n] = co_await stream.socket.async_read_some(asio::buffer(buffer.data() + start, buffer.size() - start),
                                                        use_tuple);
  if (ec == asio::error::eof) co_return base::unexpected(Error(Error::Closed{}));
  if (ec) co_return base::unexpected(Error(Error::Io{ec}));
  // An empty vector is a valid result: a single byte read with no carry only becomes the carry.
  co_return split_samples(std::span<const std::uint8_t>(buffer.data(), start + n), stream.carry);
}

}  // namespace streams::audio
