#include "commands/session_start.hpp"
#include "daemon/activate.hpp"
#include "daemon/tray/icon_files.hpp"
#include "config/config.hpp"
#include "glib_bridge/executor.hpp"
#include "mirror/window.hpp"

#include "base/log.hpp"
#include "base/stop_signals.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtkmm/window.h>

#include <atomic>

namespace tarnquill::main {

namespace {

namespace asio = boost::asio;

auto& log = base::log::target("tarnquill");

// The first stop request closes the windows on the GTK thread, so the application ends and
// the session is closed as after a close by the user. One that comes before the window
// opens waits in the main context for it.
void close_window_on(asio::signal_set& stop, std::atomic<bool>& requested, glib_bridge::Executor main) {
  stop.async_wait([&requested, main](boost::system::error_code ec, int) {
    if (ec) return;
    requested = true;
    asio::post(main, [] {
      for (auto* w : Gtk::Window::list_toplevels()) w->close();
    });
  });
}

}  // namespace

CommandResult mirror(base::Runtime& runtime, const adb_client::AdbClient& adb, std::optional<std::string> serial) {
  auto asked = tarnquill::daemon::activate_running_instance(serial.value_or(""));
  if (asked && *asked) {
    print_line("asked the running daemon to open the window");
    return {};
  }
  if (!asked) TQ_DEBUG(log, fmt::format("no daemon reachable: {}", asked.error().display()));
  // Before any phone is touched: GTK would end the process on its own without a display, with
  // the session's forwards left.
  if (!mirror::window::display_available()) {
    return base::unexpected(base::Error("cannot open the window: no graphical display (WAYLAND_DISPLAY/DISPLAY)"));
  }

  icon::ensure_in_display_theme();

  // Held until the session is closed: no stop request may end the process with forwards left.
  auto stop = stop_requests(runtime.executor());
  base::stop_signals::release();
  auto prepared = runtime.block_on(prepare_session(runtime, adb, std::move(serial), stop));
  if (!prepared) return base::unexpected(std::move(prepared).error());
  if (!prepared->session) return {};
  auto session = std::move(*prepared->session);

  auto settings = config::Config::load();
  if (!settings) {
    runtime.block_on(core::session::Session::close(std::move(session)));
    return base::unexpected(base::Error::from(settings.error()));
  }
  mirror::MirrorOptions options;
  options.title = "TarnQuill \u2014 " + session.model();
  options.max_size = settings->video.max_size;
  options.bit_rate = settings->video.bit_rate;
  options.max_fps = settings->video.max_fps;
  options.video_port = session.video_port();
  mirror::ControlSender control = [outgoing = session.outgoing()](proto::Envelope e) {
    outgoing.send(std::move(e));
  };
  std::atomic<bool> stop_requested = false;
  // Ends after the window's loop: a close still queued by then is dropped with it.
  glib_bridge::MainContext main;
  close_window_on(stop, stop_requested, main.get_executor());
  // Whatever ends the window, an exception included, the session is closed; from then on a
  // stop request ends the process at once.
  auto close = [&] {
    stop.cancel();
    exit_on_stop(stop);
    runtime.block_on(core::session::Session::close(std::move(session)));
  };
  mirror::Result<void> shown;
  try {
    // The window's GTK loop runs here on the main thread; its tasks run on the runtime.
    shown = mirror::window::run_app(runtime.executor(), std::move(control), std::move(options));
  } catch (...) {
    close();
    throw;
  }
  close();
  // A stop asked for by the user is a success, even when the video failed meanwhile.
  if (!shown && !stop_requested) return base::unexpected(base::Error::from(shown.error()));
  return {};
}

}  // namespace tarnquill::main
