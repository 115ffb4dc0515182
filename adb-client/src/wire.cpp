/*
 * Reads and writes the byte framing of the adb protocol on a connected socket. Plain requests and
 * replies carry a length of four hex digits, while sync packets have an 8-byte header of a
 * four-letter id and a little-endian number. Socket errors, malformed frames and failures reported
 * by the peer all come back as an `AdbError` in the result. Nothing here resynchronises a stream,
 * so after an error the position in the connection is not known.
 */
#include "adb_client/wire.hpp"

#include "base/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <vector>

namespace adb_client::wire {

namespace {

using base::unexpected;
// Makes each socket operation return its error code as a value, where plain `use_awaitable` would
// throw.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Succeeds only when all `n` bytes have arrived; a peer that closes earlier produces an
// end-of-file error. `data` must stay valid until the coroutine finishes, which holds for callers
// that keep it in their own frame and await the result.
asio::awaitable<base::Result<void, AdbError>> read_exact(tcp::socket& conn, void* data, std::size_t n) {
  if (n == 0) co_return base::Result<void, AdbError>{};
  auto [ec, got] = co_await asio::async_read(conn, asio::buffer(data, n), use_tuple);
  if (ec) co_return unexpected(AdbError::io(ec));
  co_return base::Result<void, AdbError>{};
}

// `Buffers` may be one buffer or a sequence of them, sent in order. It only refers to the bytes,
// so the caller keeps them alive across the await.
template <class Buffers>
asio::awaitable<base::Result<void, AdbError>> write_all(tcp::socket& conn, const Buffers& buf) {
  auto [ec, put] = co_await asio::async_write(conn, buf, use_tuple);
  if (ec) co_return unexpected(AdbError::io(ec));
  co_return base::Result<void, AdbError>{};
}

std::array<std::uint8_t, 4> little_endian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

std::uint32_t from_little_endian(const std::array<std::uint8_t, 4>& b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

constexpr std::size_t kSyncHeader = 8;

// Needs 8 writable bytes at `out` and a four-letter id. The number is the payload size for most
// packets but the modification time for "DONE". Returning the header size lets the caller advance
// its write position.
std::size_t put_sync_header(std::uint8_t* out, std::string_view id, std::uint32_t number) {
  assert(id.size() == 4);
  std::memcpy(out, id.data(), 4);
  const auto word = little_endian(number);
  std::memcpy(out + 4, word.data(), word.size());
  return kSyncHeader;
}

// Parses hex, so "000c" gives 12. A leading '+' is skipped because `from_chars` does not accept
// one, and "+00c" is also 12; a minus sign is refused. Four digits cap the result at 65535, which
// bounds the allocation in `read_length_prefixed`.
base::Result<std::size_t, AdbError> parse_length_prefix(std::string_view four) {
  auto refuse = [&] { return unexpected(AdbError::protocol("bad length prefix " + base::byte_list(four))); };
  if (!base::is_valid_utf8(four)) return refuse();
  std::string_view digits = four;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return refuse();
  return n;
}

}  // namespace

asio::awaitable<base::Result<void, AdbError>> send_request(tcp::socket& conn, std::string_view payload) {
  if (payload.size() > kMaxRequest) {
    co_return unexpected(AdbError::protocol(fmt::format("request too long: {} bytes", payload.size())));
  }
  // The width 4 is only a minimum: a longer payload would print a fifth digit and shift the frame,
  // which the check above prevents. "host:version" has 12 bytes and is sent as "000chost:version".
  std::string frame = fmt::format("{:04x}", payload.size());
  frame.append(payload);
  co_return co_await write_all(conn, asio::buffer(frame));
}

// Consumes just the four letters on OKAY, leaving what follows for the caller. On FAIL it also
// reads the message and returns it as the error.
asio::awaitable<base::Result<void, AdbError>> read_status(tcp::socket& conn) {
  std::array<char, 4> status;
  if (auto r = co_await read_exact(conn, status.data(), status.size()); !r) co_return r;
  const std::string_view word(status.data(), status.size());
  if (word == "OKAY") co_return base::Result<void, AdbError>{};
  if (word == "FAIL") {
    auto message = co_await read_length_prefixed(conn);
    if (!message) co_return unexpected(std::move(message).error());
    co_return unexpected(AdbError::failed(std::move(*message)));
  }
  co_return unexpected(AdbError::protocol("unexpected status " + base::quoted(base::lossy_utf8(word))));
}

asio::awaitable<base::Result<std::string, AdbError>> read_length_prefixed(tcp::socket& conn) {
  std::array<char, 4> prefix;
  if (auto r = co_await read_exact(conn, prefix.data(), prefix.size()); !r) co_return unexpected(std::move(r).error());
  auto n = parse_length_prefix(std::string_view(prefix.data(), prefix.size()));
  if (!n) co_return unexpected(std::move(n).error());
  std::string body(*n, '\0');
  if (auto r = co_await read_exact(conn, body.data(), body.size()); !r) co_return unexpected(std::move(r).error());
  // The prefix counts raw bytes, so the repair of invalid UTF-8 must wait until the whole body is
  // read; it can change the length.
  co_return base::lossy_utf8(body);
}

asio::awaitable<base::Result<void, AdbError>> write_sync_packet(tcp::socket& conn, std::string_view id,
                                                                std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, kSyncHeader> header;
  put_sync_header(header.data(), id, static_cast<std::uint32_t>(payload.size()));
  // Header and payload go out in one gathered write, without copying the payload.
  const std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
  co_return co_await write_all(conn, parts);
}

// Each packet is framed in one reused buffer and written from there, never from the
// caller's memory: on some virtual machines (shadow page tables) the kernel's first read
// of a page the process wrote itself is slow, ~150 ms per 64 MiB on ours. Sending from
// such pages slowed the writes until the adb server found its socket drained part-way
// through its 1 MiB read and relayed short transport packets, each a round trip to the
// phone. The copy into a buffer the kernel has already read costs ~3 ms per 64 MiB.
asio::awaitable<base::Result<void, AdbError>> write_sync_contents(tcp::socket& conn,
                                                                  std::span<const std::uint8_t> contents,
                                                                  std::uint32_t mtime) {
  // Room for a DATA header, a full piece and a DONE header, so the last piece and DONE always fit
  // into one write.
  std::vector<std::uint8_t> stage(kSyncHeader + kSyncDataMax + kSyncHeader);
  std::size_t at = 0;
  // The body runs at least once, so empty contents still send DONE. With pieces of 65536 bytes,
  // 65537 bytes take two writes: a full DATA packet, then DATA with 1 byte followed by DONE.
  do {
    const std::size_t n = std::min(kSyncDataMax, contents.size() - at);
    std::size_t used = 0;
    if (n > 0) {
      used += put_sync_header(stage.data(), "DATA", static_cast<std::uint32_t>(n));
      std::memcpy(stage.data() + used, contents.data() + at, n);
      used += n;
      at += n;
    }
    if (at == contents.size()) used += put_sync_header(stage.data() + used, "DONE", mtime);
    if (auto r = co_await write_all(conn, asio::buffer(stage.data(), used)); !r) co_return r;
  } while (at < contents.size());
  co_return base::Result<void, AdbError>{};
}

// Unlike `read_status`, the FAIL message length here is a binary little-endian word, not hex text.
// On OKAY nothing after the four letters is read.
asio::awaitable<base::Result<void, AdbError>> read_sync_status(tcp::socket& conn) {
  std::array<char, 4> status;
  if (auto r = co_await read_exact(conn, status.data(), status.size()); !r) co_return r;
  const std::string_view word(status.data(), status.size());
  if (word == "OKAY") co_return base::Result<void, AdbError>{};
  if (word != "FAIL") {
    co_return unexpected(AdbError::protocol("unexpected sync status " + base::quoted(base::lossy_utf8(word))));
  }
  std::array<std::uint8_t, 4> count;
  if (auto r = co_await read_exact(conn, count.data(), count.size()); !r) co_return r;
  const std::uint32_t n = from_little_endian(count);
  // The count comes from the peer; without a bound it could ask for 4 GiB.
  if (n > kMaxSyncFailMessage) {
    co_return unexpected(AdbError::protocol(fmt::format("sync FAIL message too long: {} bytes", n)));
  }
  std::string message(n, '\0');
  if (auto r = co_await read_exact(conn, message.data(), message.size()); !r) co_return r;
  co_return unexpected(AdbError::failed(base::lossy_utf8(message)));
}

}  // namespace adb_client::wire
