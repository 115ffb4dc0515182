#pragma once
// Coroutines of the tests run on a small runtime of their own.
#include "base/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace testing_support {

// A plain connection to a scripted peer.
inline boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_to(boost::asio::ip::tcp::endpoint ep) {
  boost::asio::ip::tcp::socket s(co_await boost::asio::this_coro::executor);
  co_await s.async_connect(ep, boost::asio::use_awaitable);
  co_return s;
}

}  // namespace testing_support
