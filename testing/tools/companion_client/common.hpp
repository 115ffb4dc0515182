#pragma once
// What every part of companion_client shares: short names, the frame limits, the exit statuses
// and the failure that ends a run with one of them.
#include "tarnquill.pb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace companion_client {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace v1 = tarnquill::v1;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 262'144;
constexpr std::uint32_t kMaxBody = 16'777'216;

enum Exit { kOk = 0, kRefused = 1, kUsage = 2, kConnection = 3, kFingerprint = 4 };

struct Failure {
  int code;
  std::string text;
};

}  // namespace companion_client
