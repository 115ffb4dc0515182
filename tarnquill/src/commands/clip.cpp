#include "artifacts.hpp"
#include "commands/commands.hpp"
#include "core/clipboard.hpp"
#include "core/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include <cstdio>

namespace tarnquill::main {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<void> interrupted(asio::signal_set& signals) {
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<CommandResult> share(base::Runtime& runtime, const adb_client::AdbClient& adb,
                                     std::optional<std::string> asked) {
  if (auto ready = co_await adb.ensure_server(); !ready) co_return base::unexpected(base::Error::from(ready.error()));
  auto serial = choose_device(std::move(asked));
  if (!serial) co_return base::unexpected(std::move(serial).error());
  auto found = find_artifacts();
  if (!found) co_return base::unexpected(std::move(found).error());
  const tarnquill_core::Artifacts artifacts{std::move(found->server_jar), std::move(found->companion_apk)};
  auto hub = clipboard::start(std::chrono::milliseconds(500), std::make_shared<clipboard::WaylandClipboard>(), runtime);

  // Ctrl+C is caught from the start: an interrupted start removes the forwards it made.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT);
  print_line(fmt::format("bootstrapping {}\u2026", *serial));
  auto started = co_await (session::Session::start(adb, *serial, artifacts, hub) || interrupted(signals));
  if (started.index() == 1) co_return CommandResult{};
  auto result = std::get<0>(std::move(started));
  if (!result) co_return base::unexpected(base::Error::from(result.error()));
  auto session = std::move(*result);
  print_line(fmt::format("clipboard sync with {} running, Ctrl+C to stop", session.model()));

  auto ended = co_await (session.wait_end() || interrupted(signals));
  co_await session::Session::close(std::move(session));
  if (ended.index() == 1) co_return CommandResult{};
  co_return base::unexpected(base::Error(std::get<0>(std::move(ended))));
}

}  // namespace

CommandResult clip(base::Runtime& runtime, const adb_client::AdbClient& adb, std::optional<std::string> serial) {
  return runtime.block_on(share(runtime, adb, std::move(serial)));
}

}  // namespace tarnquill::main
