// libFuzzer target: the input as one frame body, then as a byte stream of frames, each frame
// read written out again and read back the same.
#include "base/log.hpp"
#include "proto/frame.hpp"
#include "wire_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace proto;

// Decoding that takes the body's storage reads every body as `decode` did.
void taking_storage(std::span<const std::uint8_t> bytes, const DecodeResult& decoded) {
  std::string storage(bytes.begin(), bytes.end());
  auto taken = decode_taking_storage(storage);
  if (taken.has_value() != decoded.has_value()) std::abort();
  if (!decoded) {
    if (taken.error().display() != decoded.error().display()) std::abort();
    return;
  }
  if (taken->msg_case() != decoded->msg_case()) std::abort();
  Bytes expected, got;
  encode(*decoded, expected);
  encode(*taken, got);
  if (got != expected) std::abort();
}

// Whatever the check accepts must decode, and what we write must read back the same.
void body(std::span<const std::uint8_t> bytes) {
  const bool checked = wire::check(bytes, wire::Strings::Check).has_value();
  auto decoded = decode(bytes);
  if (checked != decoded.has_value()) std::abort();
  taking_storage(bytes, decoded);
  if (!decoded) return;
  Bytes once;
  encode(*decoded, once);
  if (once.size() != encoded_len(*decoded)) std::abort();
  auto again = decode(once);
  if (!again) std::abort();
  Bytes twice;
  encode(*again, twice);
  if (once != twice) std::abort();
}

// A frame we write carries its body's length and reads back as the same message.
void rewrite(const Envelope& envelope) {
  auto frame = encode_frame(envelope);
  if (!frame) std::abort();
  if (frame->size() < 4) std::abort();
  const std::array<std::uint8_t, 4> prefix{(*frame)[0], (*frame)[1], (*frame)[2], (*frame)[3]};
  const std::span<const std::uint8_t> rest(frame->data() + 4, frame->size() - 4);
  if (detail::body_length(prefix) != rest.size()) std::abort();
  auto again = decode(rest);
  if (!again) std::abort();
  Bytes once;
  encode(*again, once);
  if (!std::equal(once.begin(), once.end(), rest.begin(), rest.end())) std::abort();
}

// Stays within a socket's buffer, so the whole input can be written before reading.
constexpr std::size_t kStreamBytes = 64 * 1024;

void stream(std::span<const std::uint8_t> bytes) {
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), peer(io);
  asio::local::connect_pair(ours, peer);
  asio::write(peer, asio::buffer(bytes.data(), std::min(bytes.size(), kStreamBytes)));
  peer.close();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (true) {
          auto frame = co_await read_frame(ours);
          if (!frame || !frame->has_value()) co_return;
          rewrite(**frame);
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
}

}  // namespace

// Malformed input is the point here: keep the parser's warnings out of the fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base::log::init(*base::log::Filter::parse("error"), false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  body({data, size});
  stream({data, size});
  return 0;
}
