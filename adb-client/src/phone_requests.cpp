/*
 * Carries out the operations aimed at one phone: shell commands, file pushes and port forwards.
 * Shell and push go through open_service(), which points a fresh connection at the phone and then
 * asks for a service on it; from then on the bytes belong to that service. Forwards are host
 * requests that name the phone in their own text. The shell calls that collect output all end in
 * the overload taking ShellOptions, where the time limit, the output limit and the masking of
 * secret words come together.
 */
#include "adb_client/client.hpp"

#include "adb_client/wire.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "shell_limit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>

namespace adb_client {

namespace {

// Makes an operation return its error code instead of throwing, so that end of stream and an
// expired timer can be handled as ordinary results.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

auto& log = base::log::target("adb_client");

// The connection to one phone's service after "host:transport:" and the service request
// were both accepted. `shown` is the service as logs may show it.
asio::awaitable<AdbResult<tcp::socket>> open_service(const AdbClient& client, std::string_view serial,
                                                     std::string_view service, std::string_view shown) {
  // The transport request has to come first, as it ties the connection to the phone that the
  // service request is then meant for. request() has already read its OKAY, so the next status
  // belongs to the service.
  auto conn = co_await client.request(fmt::format("host:transport:{}", serial));
  if (!conn) co_return conn;
  // The second request bypasses AdbClient::request() and its logging, hence this line. It must use
  // `shown`, since `service` may hold secret words.
  TQ_TRACE(log, "adb request", base::log::kv("request", std::string(shown)));
  if (auto sent = co_await wire::send_request(*conn, service); !sent) co_return base::unexpected(std::move(sent).error());
  if (auto status = co_await wire::read_status(*conn); !status) co_return base::unexpected(std::move(status).error());
  co_return conn;
}

// For services with nothing to hide: the service text itself goes to the trace log.
asio::awaitable<AdbResult<tcp::socket>> open_service(const AdbClient& client, std::string_view serial,
                                                     std::string_view service) {
  co_return co_await open_service(client, serial, service, service);
}

// Output beyond kShellOutputLimit is refused rather than collected: a command that never
// stops printing would otherwise fill memory until the time limit.
asio::awaitable<AdbResult<std::string>> read_to_end(tcp::socket& conn) {
  std::string bytes;
  char chunk[65536];
  while (true) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(chunk), use_tuple);
    // Checked before appending, so `bytes` never grows past the limit; output of exactly that size
    // is still accepted.
    if (bytes.size() + n > kShellOutputLimit) {
      co_return base::unexpected(AdbError::protocol("shell output longer than 4 MiB"));
    }
    bytes.append(chunk, n);
    // The server's closing of the connection is the sign that the output is complete, so end of
    // file is the successful way out. Any other error discards what was collected.
    if (ec == asio::error::eof) break;
    if (ec) co_return base::unexpected(AdbError::io(ec));
  }
  // Decoded as a whole, since a character of several bytes may be split between two chunks.
  co_return base::lossy_utf8(bytes);
}

// A clock set before 1970 gives 0; otherwise the low 32 bits of the seconds are kept, which is the
// width of the field sent with "DONE".
std::uint32_t sync_time_stamp() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
}

// Surrounding whitespace and one leading plus are accepted, so " +5555\n" gives 5555. "70000" does
// not fit in 16 bits and "80 81" leaves text over; both give nothing.
std::optional<std::uint16_t> parse_port(std::string_view reply) {
  std::string_view digits = base::trim(reply);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

}  // namespace

std::string mask_words(std::string_view text, const std::vector<std::string>& words) {
  std::string out(text);
  for (const auto& word : words) {
    // An empty word is found at every position and would insert stars without end.
    if (word.empty()) continue;
    // The search goes on 3 characters after the match, the length of "***", so the stars are not
    // searched again and a word like "*" cannot loop for ever. With the word "ab", "xabab" becomes
    // "x***ab" and then "x******".
    for (auto at = out.find(word); at != std::string::npos; at = out.find(word, at + 3)) out.replace(at, word.size(), "***");
  }
  return out;
}

// Passes no secret words, so the command appears in full in the trace log and in a timeout
// message.
asio::awaitable<AdbResult<std::string>> shell_within(const AdbClient& client, std::string_view serial,
                                                     std::string_view command,
                                                     std::chrono::steady_clock::duration limit) {
  co_return co_await client.shell(serial, command, ShellOptions{limit, {}});
}

asio::awaitable<AdbResult<std::string>> AdbClient::shell(std::string_view serial, std::string_view command) const {
  co_return co_await shell(serial, command, ShellOptions{});
}

asio::awaitable<AdbResult<std::string>> AdbClient::shell(std::string_view serial, std::string_view command,
                                                         const ShellOptions& options) const {
  using namespace asio::experimental::awaitable_operators;
  // Both the trace line and the timeout text use this copy; `command` itself must not go into
  // either.
  const std::string shown = mask_words(command, options.secret_words);
  auto conn = co_await open_service(*this, serial, fmt::format("shell:{}", command), "shell:" + shown);
  if (!conn) co_return base::unexpected(std::move(conn).error());
  // The clock starts once the phone has accepted the command, so the time spent connecting does
  // not count towards the limit.
  asio::steady_timer deadline(co_await asio::this_coro::executor, options.limit);
  // Whichever finishes first wins and the other is cancelled: index 0 is the reader, index 1 the
  // timer. A failed read is a returned result, not an exception, so it wins as well and reaches
  // the caller as its own error.
  auto outcome = co_await (read_to_end(*conn) || deadline.async_wait(use_tuple));
  conn->close();
  if (outcome.index() == 1) co_return base::unexpected(AdbError::failed(fmt::format("shell `{}` timed out", shown)));
  co_return std::move(std::get<0>(outcome));
}

// Neither the time limit nor the output limit applies here, and the command is logged as it
// stands. The caller owns the socket and decides how long to read.
asio::awaitable<AdbResult<tcp::socket>> AdbClient::shell_stream(std::string_view serial,
                                                                std::string_view command) const {
  co_return co_await open_service(*this, serial, fmt::format("shell,raw:{}", command));
}

asio::awaitable<AdbResult<std::string>> AdbClient::serialno(std::string_view serial) const {
  auto output = co_await shell(serial, "getprop ro.serialno");
  if (!output) co_return output;
  // The view points into `output`, which ends with this coroutine, so the result is returned as a
  // string of its own.
  const std::string_view trimmed = base::trim(*output);
  if (trimmed.empty()) co_return base::unexpected(AdbError::failed(fmt::format("{}: empty ro.serialno", serial)));
  co_return std::string(trimmed);
}

asio::awaitable<AdbResult<void>> AdbClient::push(std::string_view serial, std::string_view remote_path,
                                                 std::span<const std::uint8_t> contents, std::uint32_t mode) const {
  const std::uint32_t mtime = sync_time_stamp();
  auto conn = co_await open_service(*this, serial, "sync:");
  if (!conn) co_return base::unexpected(std::move(conn).error());
  // The server sends nothing back until the end, so it acknowledges late; without this a
  // short last write ("DONE", or all of a small file) waits for that acknowledgement, about
  // 40 ms, behind the "SEND" or the data before it.
  boost::system::error_code ec;
  conn->set_option(tcp::no_delay(true), ec);
  if (ec) co_return base::unexpected(AdbError::io(ec));
  // The mode goes out in decimal: octal 0644 is sent as "420" after the comma.
  const std::string send = fmt::format("{},{}", remote_path, mode);
  const auto send_bytes = std::span(reinterpret_cast<const std::uint8_t*>(send.data()), send.size());
  if (auto r = co_await wire::write_sync_packet(*conn, "SEND", send_bytes); !r) co_return r;
  if (auto r = co_await wire::write_sync_contents(*conn, contents, mtime); !r) co_return r;
  // The server gives its verdict after "DONE", so successful writes alone do not show that the
  // file was stored.
  co_return co_await wire::read_sync_status(*conn);
}

asio::awaitable<AdbResult<std::uint16_t>> AdbClient::forward(std::string_view serial, std::string_view remote) const {
  auto conn = co_await request(fmt::format("host-serial:{}:forward:tcp:0;{}", serial, remote));
  if (!conn) co_return base::unexpected(std::move(conn).error());
  // A second OKAY: request() consumed the one that accepted the request, and this one reports on
  // the forward itself. Left unread, it would be taken for the length of the port text, and "OKAY"
  // is not hex.
  if (auto status = co_await wire::read_status(*conn); !status) co_return base::unexpected(std::move(status).error());
  auto reply = co_await wire::read_length_prefixed(*conn);
  if (!reply) co_return base::unexpected(std::move(reply).error());
  if (auto port = parse_port(*reply)) co_return *port;
  co_return base::unexpected(AdbError::protocol(fmt::format("forward tcp:0 replied {}", base::quoted(*reply))));
}

asio::awaitable<AdbResult<void>> AdbClient::kill_forward(std::string_view serial, std::string_view local) const {
  auto conn = co_await request(fmt::format("host-serial:{}:killforward:{}", serial, local));
  if (conn) co_return AdbResult<void>{};
  const auto* failed = conn.error().get<AdbError::Failed>();
  // Failed carries no code, so the wording is all there is to tell a forward that is already gone.
  // Other messages and other kinds of error are passed on.
  if (failed && failed->text.find("not found") != std::string::npos) co_return AdbResult<void>{};
  co_return base::unexpected(std::move(conn).error());
}

}  // namespace adb_client
