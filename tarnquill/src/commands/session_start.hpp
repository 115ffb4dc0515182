#pragma once
// What clip and mirror share: the adb server, the phone, the artifacts, the clipboard hub and
// the session, with Ctrl+C caught from the start so an interrupted start leaves no forward.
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

// Ctrl+C and a plain kill: either lets the command close its session, so no forward is left.
inline boost::asio::signal_set stop_requests(const boost::asio::any_io_executor& executor) {
  return boost::asio::signal_set(executor, SIGINT, SIGTERM);
}

struct Prepared {
  core::clipboard::ClipboardHub hub;
  // Absent when Ctrl+C came first.
  std::optional<core::session::Session> session;
};

boost::asio::awaitable<base::Result<Prepared, base::Error>> prepare_session(base::Runtime& runtime,
                                                                            const adb_client::AdbClient& adb,
                                                                            std::optional<std::string> asked,
                                                                            boost::asio::signal_set& interrupt);

boost::asio::awaitable<void> interrupted(boost::asio::signal_set& signals);

}  // namespace tarnquill::main
