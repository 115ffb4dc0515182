/*
 * Turns an Envelope into a length-prefixed frame, and supplies the length parsing and body
 * buffering that the reading templates call. Reading alternates `next` and `commit` until the body
 * is complete. Failures become a FrameError, rendered here as text.
 */
#include "proto/frame.hpp"
#include "base/overload.hpp"

#include "writable.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace proto {

std::string FrameError::display() const {
  return std::visit(
      base::Overload{
          [](const Io& e) { return "i/o: " + e.error.message(); },
          [](const TooLarge& e) { return fmt::format("frame of {} bytes exceeds limit of {}", e.length, e.limit); },
          [](const Decode& e) { return "decode: " + e.error.display(); },
      },
      variant());
}

std::vector<std::string> FrameError::causes() const {
  return std::visit(base::Overload{
                        [](const Io& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const TooLarge&) { return std::vector<std::string>{}; },
                        [](const Decode& e) { return std::vector<std::string>{e.error.display()}; },
                    },
                    variant());
}

FrameResult<Bytes> encode_frame(const Envelope& envelope) {
  std::optional<Envelope> scratch;
  const Envelope& source = writable_form(envelope, scratch);
  // ByteSizeLong also caches the sizes write_body serializes with, so it must run on `source`
  // itself, with no change in between.
  const std::size_t length = source.ByteSizeLong();
  if (length > MAX_FRAME) return base::unexpected(FrameError::too_large(length));
  Bytes frame(4 + length);
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  write_body(source, frame.data() + 4, length);
  return frame;
}

namespace detail {

std::uint32_t body_length(const std::array<std::uint8_t, 4>& prefix) {
  // Widened before shifting, since a high first byte shifted by 24 would overflow int; 00 01 00 02
  // gives 65538.
  return std::uint32_t(prefix[0]) << 24 | std::uint32_t(prefix[1]) << 16 | std::uint32_t(prefix[2]) << 8 |
         std::uint32_t(prefix[3]);
}

BodyBuffer::BodyBuffer(std::uint32_t length) : length_(length) {}

asio::mutable_buffer BodyBuffer::next() {
  const std::size_t chunk = std::min<std::size_t>(kChunk, length_ - filled_);
  // Growing may move the storage, invalidating buffers returned earlier. A 150000-byte body takes
  // chunks of 65536, 65536 and 18928.
  bytes_.resize(filled_ + chunk);
  return asio::buffer(bytes_.data() + filled_, chunk);
}

// Until this runs, `bytes` leaves the new chunk out.
void BodyBuffer::commit(std::size_t n) { filled_ += n; }

}  // namespace detail

}  // namespace proto
