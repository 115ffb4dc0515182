// Test tool: reads frames on standard input and writes each Envelope back, encoded anew,
// on standard output. Ends with status 0 at the end of the input; on a frame error it
// prints the error on standard error and ends with status 1.
#include "proto/frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace proto;

asio::awaitable<int> echo(asio::posix::stream_descriptor& in, asio::posix::stream_descriptor& out) {
  while (true) {
    auto frame = co_await read_frame(in);
    if (!frame) {
      std::fprintf(stderr, "%s\n", frame.error().display().c_str());
      co_return 1;
    }
    if (!frame->has_value()) co_return 0;
    auto written = co_await write_frame(out, **frame);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().display().c_str());
      co_return 1;
    }
  }
}

}  // namespace

int main() {
  asio::io_context io;
  asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
  asio::posix::stream_descriptor out(io, ::dup(STDOUT_FILENO));
  auto status = asio::co_spawn(io, echo(in, out), asio::use_future);
  io.run();
  return status.get();
}
