#pragma once
// What clip and mirror share around the session's start: the process's clipboard hub, the
// "bootstrapping" line and the stop requests, caught from the start so an interrupted start
// leaves no forward.
#include "commands/commands.hpp"
#include "core/clipboard.hpp"
#include "core/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <optional>
#include <string>

namespace tarnquill::main {

void print_line(const std::string& text);

// Ctrl+C, a plain kill and a closed terminal: each lets the command close its session, so no
// forward is left.
inline boost::asio::signal_set stop_requests(const boost::asio::any_io_executor& executor) {
  return boost::asio::signal_set(executor, SIGINT, SIGTERM, SIGHUP);
}

// For a command already on its way out: the next stop request ends the process at once, with
// the status a shell gives a death by that signal (128 + its number: 130 for Ctrl+C), so a user
// is never held by a close that hangs.
void exit_on_stop(boost::asio::signal_set& stop);

struct Prepared {
  core::clipboard::ClipboardHub hub;
  // Absent when a stop request came first or standard output was lost.
  std::optional<core::session::Session> session;
};

boost::asio::awaitable<base::Result<Prepared, base::Error>> prepare_session(base::Runtime& runtime,
                                                                            const adb_client::AdbClient& adb,
                                                                            std::optional<std::string> asked,
                                                                            boost::asio::signal_set& interrupt);

// The first stop request; from then on a further one ends the process at once.
boost::asio::awaitable<void> interrupted(boost::asio::signal_set& signals);

// True once a write to standard output failed, the reader gone: the command then stops as on a
// stop request, since nobody is left to tell what it does.
bool output_lost();

}  // namespace tarnquill::main
