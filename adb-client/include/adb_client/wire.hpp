#pragma once
// Framing of the adb host protocol on one connection to the server: host requests,
// status words, length-prefixed replies, and the packets of the sync sub-protocol.
// Nothing here keeps state or applies a time limit; after a failure the caller closes
// the connection.
#include "adb_client/error.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace adb_client::wire {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Longest host request payload.
inline constexpr std::size_t kMaxRequest = 0xFFFF;
// Longest sync FAIL message taken from the server.
inline constexpr std::uint32_t kMaxSyncFailMessage = 64 * 1024;

// 4 lowercase hex digits of the payload length, then the payload.
asio::awaitable<base::Result<void, AdbError>> send_request(tcp::socket& conn, std::string_view payload);

// Success on "OKAY"; "FAIL" gives Failed with the server's message.
asio::awaitable<base::Result<void, AdbError>> read_status(tcp::socket& conn);

// 4 hex digits giving N, then N bytes, returned as lossy UTF-8 text.
asio::awaitable<base::Result<std::string, AdbError>> read_length_prefixed(tcp::socket& conn);

// Largest payload of one sync "DATA" packet.
inline constexpr std::size_t kSyncDataMax = 64 * 1024;

// `id` is a 4-byte id such as "SEND"; the payload length goes out as 32-bit little-endian.
asio::awaitable<base::Result<void, AdbError>> write_sync_packet(tcp::socket& conn, std::string_view id,
                                                                std::span<const std::uint8_t> payload);

// The file of a push after its "SEND": `contents` as "DATA" packets of kSyncDataMax bytes
// (the last one shorter, none for empty contents), then "DONE" with `mtime` as 32-bit
// little-endian. One write per packet; "DONE" rides with the last one.
asio::awaitable<base::Result<void, AdbError>> write_sync_contents(tcp::socket& conn,
                                                                  std::span<const std::uint8_t> contents,
                                                                  std::uint32_t mtime);

// Success on "OKAY" (the 4 bytes that follow it are left unread); "FAIL" gives Failed.
asio::awaitable<base::Result<void, AdbError>> read_sync_status(tcp::socket& conn);

}  // namespace adb_client::wire
