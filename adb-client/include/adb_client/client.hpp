#pragma once
// The handle through which everything reaches the local adb server. Each operation opens
// its own connection to the server; the handle holds no connection and is copied freely.
#include "adb_client/error.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace adb_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <class T>
using AdbResult = base::Result<T, AdbError>;

class AdbClient {
public:
  // Program "adb", server 127.0.0.1:5037.
  AdbClient();
  explicit AdbClient(tcp::endpoint server);

  const std::string& program() const { return program_; }
  const tcp::endpoint& server() const { return server_; }

  asio::awaitable<AdbResult<tcp::socket>> connect() const;
  asio::awaitable<AdbResult<void>> ensure_server() const;
  // The open connection after the server answered OKAY to `request`.
  asio::awaitable<AdbResult<tcp::socket>> request(std::string_view request) const;
  // The length-prefixed reply that follows OKAY.
  asio::awaitable<AdbResult<std::string>> query(std::string_view request) const;

private:
  std::string program_ = "adb";
  tcp::endpoint server_;
};

}  // namespace adb_client
