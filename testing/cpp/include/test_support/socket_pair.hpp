#pragma once
// Two connected stream sockets on one io_context, and a way to run a coroutine on it.
#include "test_support/coro.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <span>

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

}  // namespace test_support
