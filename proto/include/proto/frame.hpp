#pragma once
// Frames: a 4-byte big-endian body length, then one encoded Envelope. Reading and writing
// work on any Asio byte stream (TCP sockets, TLS streams).
#include "base/module_error.hpp"
#include "base/result.hpp"
#include "proto/messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace proto {

namespace asio = boost::asio;

// The largest body length written or read, inclusive; the 4 length bytes are not counted.
inline constexpr std::uint32_t MAX_FRAME = 16'777'216;

struct FrameErrorKinds {
  struct Io {
    boost::system::error_code error;
  };
  struct TooLarge {
    std::uint64_t length;
    std::uint64_t limit;
  };
  struct Decode {
    DecodeError error;
  };
  using Variant = std::variant<Io, TooLarge, Decode>;
};

// The error of every frame operation.
class FrameError : public base::ModuleErrorBase<FrameErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;
  static FrameError io(boost::system::error_code ec) { return FrameError(Io{ec}); }
  static FrameError too_large(std::uint64_t length, std::uint64_t limit = MAX_FRAME) {
    return FrameError(TooLarge{length, limit});
  }
  static FrameError decode(DecodeError e) { return FrameError(Decode{std::move(e)}); }

  std::string display() const;
  std::vector<std::string> causes() const;
};

template <class T>
using FrameResult = base::Result<T, FrameError>;

// The whole frame, length and body, in one buffer allocated at its final size.
FrameResult<Bytes> encode_frame(const Envelope& envelope);

namespace detail {

std::uint32_t body_length(const std::array<std::uint8_t, 4>& prefix);

// The body's length from the 4 bytes before it. Nothing and no error: the stream ended
// before a frame began (also when it ended inside the length).
template <class AsyncReadStream>
asio::awaitable<FrameResult<std::optional<std::uint32_t>>> read_length(AsyncReadStream& stream, std::uint32_t limit) {
  std::array<std::uint8_t, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::eof) co_return std::optional<std::uint32_t>();
  if (ec) co_return base::unexpected(FrameError::io(ec));
  const std::uint32_t length = body_length(prefix);
  if (length > limit) co_return base::unexpected(FrameError::too_large(length, limit));
  co_return std::optional<std::uint32_t>(length);
}

// The body of an incoming frame. It grows as bytes arrive, a bounded chunk at a time, so a
// peer that announces a large frame and sends little makes us hold little.
class BodyBuffer {
public:
  static constexpr std::size_t kChunk = 64 * 1024;

  explicit BodyBuffer(std::uint32_t length);
  bool complete() const { return filled_ == length_; }
  // Room for the next chunk, at most kChunk bytes and never beyond the body's end.
  asio::mutable_buffer next();
  void commit(std::size_t n);
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), filled_}; }

private:
  std::uint32_t length_;
  std::size_t filled_ = 0;
  Bytes bytes_;
};

}  // namespace detail

// Writes one frame with one write-all. Asio streams keep no write buffer of their own, so
// once the write completes the frame has been handed to the socket or TLS layer.
template <class AsyncWriteStream>
asio::awaitable<FrameResult<void>> write_frame(AsyncWriteStream& stream, const Envelope& envelope) {
  auto frame = encode_frame(envelope);
  if (!frame) co_return base::unexpected(std::move(frame).error());
  auto [ec, written] =
      co_await asio::async_write(stream, asio::buffer(*frame), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (ec) co_return base::unexpected(FrameError::io(ec));
  co_return FrameResult<void>{};
}

// Reads one frame. No Envelope and no error: the stream ended before a frame began (also
// when it ended inside the length). A body longer than `limit` is refused before it is read.
template <class AsyncReadStream>
asio::awaitable<FrameResult<std::optional<Envelope>>> read_frame(AsyncReadStream& stream,
                                                                 std::uint32_t limit = MAX_FRAME) {
  auto announced = co_await detail::read_length(stream, limit);
  if (!announced) co_return base::unexpected(std::move(announced).error());
  if (!*announced) co_return std::optional<Envelope>();
  const std::uint32_t length = **announced;
  detail::BodyBuffer body(length);
  while (!body.complete()) {
    auto [ec, n] = co_await asio::async_read(stream, body.next(), asio::as_tuple(asio::use_awaitable));
    body.commit(n);
    if (ec) co_return base::unexpected(FrameError::io(ec));
  }
  auto envelope = decode(body.bytes());
  if (!envelope) co_return base::unexpected(FrameError::decode(std::move(envelope).error()));
  co_return std::optional<Envelope>(std::move(*envelope));
}

// Reads one frame as above, for a peer that has authenticated: the body is allocated at its
// announced length (within `limit`) at once, in `body`, and read in one go. A FileChunk's
// data takes the string's storage over and leaves `body` empty; after any other frame
// `body` keeps its storage for the next one.
template <class AsyncReadStream>
asio::awaitable<FrameResult<std::optional<Envelope>>> read_frame(AsyncReadStream& stream, std::string& body,
                                                                 std::uint32_t limit = MAX_FRAME) {
  auto announced = co_await detail::read_length(stream, limit);
  if (!announced) co_return base::unexpected(std::move(announced).error());
  if (!*announced) co_return std::optional<Envelope>();
  body.resize(**announced);
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return base::unexpected(FrameError::io(ec));
  auto envelope = decode_taking_storage(body);
  if (!envelope) co_return base::unexpected(FrameError::decode(std::move(envelope).error()));
  co_return std::optional<Envelope>(std::move(*envelope));
}

}  // namespace proto
