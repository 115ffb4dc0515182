/*
 * Starts a phone session for a command and turns stop requests into an orderly or an immediate
 * end. prepare_session picks the phone, starts the clipboard hub and then races the session's
 * start against interrupted. The signal set it is given serves twice: the first request ends the
 * race, and interrupted then arms exit_on_stop on the same set for the next one.
 */
#include "commands/session_start.hpp"

#include "config/config.hpp"
#include "core/session_start.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tarnquill::main {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

void print_line(const std::string& text) { base::log::print_line(text); }

// The stream's error flag stays set until it is cleared, so a write that failed earlier is still
// seen here.
bool output_lost() { return std::ferror(stdout) != 0; }

void exit_on_stop(asio::signal_set& stop) {
  stop.async_wait([](boost::system::error_code ec, int number) {
    // _Exit runs no destructors and no atexit handlers, so none of them can delay the end.
    // SIGTERM, number 15, gives status 143; a cancelled wait comes with an error and does nothing.
    if (!ec) std::_Exit(128 + number);
  });
}

asio::awaitable<void> interrupted(asio::signal_set& signals) {
  // A failure to listen ends the wait as a stop request does; a lost race is no request.
  const auto waited = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (std::get<0>(waited) != asio::error::operation_aborted) exit_on_stop(signals);
}

asio::awaitable<base::Result<Prepared, base::Error>> prepare_session(base::Runtime& runtime,
                                                                     const adb_client::AdbClient& adb,
                                                                     std::optional<std::string> asked,
                                                                     asio::signal_set& interrupt) {
  auto target = co_await core::session::prepare_target(adb, std::move(asked), config::Config::load);
  if (!target) co_return base::unexpected(std::move(target).error());
  Prepared prepared{
      core::clipboard::start(std::chrono::milliseconds(500), std::make_shared<core::clipboard::WaylandClipboard>(), runtime), {}};
  print_line(fmt::format("bootstrapping {}\u2026", base::printable(target->serial)));
  if (output_lost()) co_return std::move(prepared);
  // Whichever side finishes first cancels the other. Index 0 carries the start's own result, an
  // error included; index 1 is a stop request, answered with the hub and no session.
  auto started = co_await (core::session::start_for(adb, *target, prepared.hub) || interrupted(interrupt));
  if (started.index() == 1) co_return std::move(prepared);
  auto result = std::get<0>(std::move(started));
  if (!result) co_return base::unexpected(std::move(result).error());
  prepared.session.emplace(std::move(*result));
  co_return std::move(prepared);
}

}  // namespace tarnquill::main
