#include "commands/session_start.hpp"

#include "base/stop_signals.hpp"
#include "base/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

namespace tarnquill::main {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<CommandResult> share(base::Runtime& runtime, const adb_client::AdbClient& adb,
                                     std::optional<std::string> asked) {
  auto signals = stop_requests(co_await asio::this_coro::executor);
  base::stop_signals::release();
  auto prepared = co_await prepare_session(runtime, adb, std::move(asked), signals);
  if (!prepared) co_return base::unexpected(std::move(prepared).error());
  if (!prepared->session) co_return CommandResult{};
  auto& session = *prepared->session;
  print_line(fmt::format("clipboard sync with {} running, Ctrl+C to stop", base::printable(session.model())));
  // Nobody reads the lines (`clip | head -1`): stop as on Ctrl+C, with success, since the reader
  // had what it wanted and a pipeline under `set -o pipefail` should not fail for it.
  if (output_lost()) {
    exit_on_stop(signals);
    co_await core::session::Session::close(std::move(session));
    co_return CommandResult{};
  }
  auto ended = co_await (session.wait_end() || interrupted(signals));
  if (ended.index() == 0) exit_on_stop(signals);
  co_await core::session::Session::close(std::move(session));
  if (ended.index() == 1) co_return CommandResult{};
  co_return base::unexpected(base::Error(std::get<0>(std::move(ended))));
}

}  // namespace

CommandResult clip(base::Runtime& runtime, const adb_client::AdbClient& adb, std::optional<std::string> serial) {
  return runtime.block_on(share(runtime, adb, std::move(serial)));
}

}  // namespace tarnquill::main
