#pragma once
// Two connected stream sockets on one io_context, and a way to run a coroutine on it.
#include "proto/frame.hpp"
#include "test_support/coro.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace test_support {

namespace asio = boost::asio;

struct SocketPair {
  asio::io_context io;
  asio::local::stream_protocol::socket ours{io};
  asio::local::stream_protocol::socket peer{io};

  SocketPair() { asio::local::connect_pair(ours, peer); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return test_support::run(io, std::move(task));
  }

  // Sends `bytes` from the peer and closes its side.
  void peer_sends_and_closes(std::span<const std::uint8_t> bytes) {
    asio::write(peer, asio::buffer(bytes.data(), bytes.size()));
    peer.close();
  }
};

// A FileChunk envelope whose encoding is exactly `size` bytes (size >= 5).
inline proto::Envelope envelope_of_size(std::size_t size) {
  proto::Envelope e;
  std::string data(size, 'x');
  for (std::size_t d = size; d-- > 0;) {
    data.resize(d);
    e.mutable_file_chunk()->set_data(data);
    if (e.ByteSizeLong() == size) return e;
  }
  return e;
}

}  // namespace test_support
