/*
 * Prints the connection state of the configured phones until a stop request, the loss of standard
 * output or the supervisor's end. run_watch takes serials and names from the settings once, then
 * runs three branches side by side: the supervisor, which publishes status maps, show, which
 * prints what changed from one map to the next, and the signal wait. The first branch to finish
 * cancels the others.
 */
#include "commands/commands.hpp"
#include "commands/connect.hpp"
#include "commands/session_start.hpp"
#include "commands/watch_lines.hpp"
#include "base/channel.hpp"
#include "base/stop_signals.hpp"
#include "config/config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace tarnquill::main {

namespace {

namespace asio = boost::asio;

asio::awaitable<StepResult> run_watch(adb_client::AdbClient adb) {
  using namespace asio::experimental::awaitable_operators;
  auto settings = config::Config::load();
  if (!settings) co_return base::unexpected(base::Error::from(settings.error()));
  if (settings->devices.empty())
    co_return base::unexpected(base::Error("no known devices; connect or pair one first (tarnquill connect / pair)"));
  std::map<std::string, std::string> names;
  std::vector<std::string> known;
  for (const auto& [serial, device] : settings->devices) {
    names[serial] = device.name.value_or(serial);
    known.push_back(serial);
  }
  auto executor = co_await asio::this_coro::executor;
  // Nothing is sent through add_tx here; it lives as long as this coroutine, so the supervisor's
  // receiver is not left without a sender.
  auto [add_tx, add_rx] = base::channel<discovery::supervisor::KnownChange>(executor, 4);
  discovery::supervisor::StatusSender sender(discovery::supervisor::StatusMap{});
  // Subscribed now because the sender is moved into the supervisor below.
  auto statuses = sender.subscribe(executor);
  // In place before the line that says the command is ready: a user may press Ctrl+C on seeing it.
  auto interrupt = stop_requests(executor);
  base::stop_signals::release();
  print(fmt::format("watching {} device(s), Ctrl+C to stop\n", known.size()));

  auto show = [&]() -> asio::awaitable<void> {
    // Starts empty, so the first map prints a line for each phone in it.
    discovery::supervisor::StatusMap previous;
    for (;;) {
      if (!co_await statuses.changed()) {
        // The supervisor's end is reported by its own branch.
        asio::steady_timer never(executor, asio::steady_timer::time_point::max());
        // Waits until the race cancels it. Returning instead could let show win, and the
        // supervisor's end would pass for a success.
        co_await never.async_wait(asio::use_awaitable);
      }
      auto current = statuses.borrow_and_update();
      print(watch_lines(previous, current, names));
      // Nobody reads the lines any more (`watch | head -1`): stop as on Ctrl+C.
      if (output_lost()) co_return;
      previous = std::move(current);
    }
  };
  auto ended = co_await (discovery::supervisor::run(adb, known, std::move(add_rx), std::move(sender)) || show() ||
                         interrupt.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 is the supervisor. Lost output, 1, and a signal, 2, both end the command as a success.
  if (ended.index() == 0) co_return base::unexpected(base::Error("supervisor stopped"));
  co_return StepResult{};
}

}  // namespace

CommandResult watch(base::Runtime& runtime, adb_client::AdbClient adb) { return runtime.block_on(run_watch(adb)); }

}  // namespace tarnquill::main
