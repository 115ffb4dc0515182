#include "commands/session_start.hpp"
#include "config/config.hpp"
#include "mirror/window.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

namespace tarnquill::main {

namespace {

namespace asio = boost::asio;

auto& log = base::log::target("tarnquill");

asio::awaitable<base::Result<Prepared, base::Error>> start(base::Runtime& runtime, const adb_client::AdbClient& adb,
                                                           std::optional<std::string> asked) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT);
  co_return co_await prepare_session(runtime, adb, std::move(asked), signals);
}

}  // namespace

CommandResult mirror(base::Runtime& runtime, const adb_client::AdbClient& adb, std::optional<std::string> serial) {
  auto asked = mirror::activate_running_instance(serial.value_or(""));
  if (asked && *asked) {
    print_line("asked the running daemon to open the window");
    return {};
  }
  if (!asked) TQ_DEBUG(log, fmt::format("no daemon reachable: {}", asked.error().display()));

  auto prepared = runtime.block_on(start(runtime, adb, std::move(serial)));
  if (!prepared) return base::unexpected(std::move(prepared).error());
  if (!prepared->session) return {};
  auto session = std::move(*prepared->session);

  auto settings = config::Config::load();
  if (!settings) {
    runtime.block_on(session::Session::close(std::move(session)));
    return base::unexpected(base::Error::from(settings.error()));
  }
  mirror::MirrorOptions options;
  options.title = "TarnQuill \u2014 " + session.model();
  options.max_size = settings->video.max_size;
  options.bit_rate = settings->video.bit_rate;
  options.max_fps = settings->video.max_fps;
  options.video_port = session.video_port();
  mirror::ControlSender control = [outgoing = session.outgoing()](tarnquill_proto::Envelope e) {
    outgoing.send(std::move(e));
  };
  // The window's GTK loop runs here on the main thread; its tasks run on the runtime.
  auto shown = window::run_app(runtime.executor(), std::move(control), std::move(options));
  runtime.block_on(session::Session::close(std::move(session)));
  if (!shown) return base::unexpected(base::Error::from(shown.error()));
  return {};
}

}  // namespace tarnquill::main
