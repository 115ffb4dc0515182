// libFuzzer target: the input as one frame body, then as a byte stream of frames.
#include "base/log.hpp"
#include "proto/frame.hpp"
#include "wire_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <exception>

namespace {

namespace asio = boost::asio;
using namespace proto;

// Whatever the check accepts must decode, and what we write must read back the same.
void body(std::span<const std::uint8_t> bytes) {
  const bool checked = wire::check(bytes, wire::Strings::Check).has_value();
  auto decoded = decode(bytes);
  if (checked != decoded.has_value()) std::abort();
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
