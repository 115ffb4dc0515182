/*
 * Brings up a phone session and takes it down again. The start finds the device, boots its server,
 * connects the control channel, forwards the media sockets and joins the clipboard hub, in that
 * order. Ports are noted in a list outside the steps as they are made, so a failure half-way
 * removes just those. `wait_end` tells why a running session ended, and `close` lets go of its
 * tasks before removing the forwards.
 */
#include "core/session.hpp"

#include "forwards.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <array>

namespace core::session {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using adb_client::AdbClient;

auto& log = base::log::target("tarnquill_core::session");

template <class T>
using SResult = base::Result<T, Error>;

}  // namespace

std::string Error::display() const {
  return std::visit([](const auto& e) { return e.display(); }, variant());
}

std::vector<std::string> Error::causes() const {
  return std::visit([](const auto& e) { return e.causes(); }, variant());
}

std::string Error::debug() const {
  // The order must match the alternatives of the error variant, since its index picks the name.
  static constexpr std::array<const char*, 4> names{"Transport", "Bootstrap", "Control", "Adb"};
  return fmt::format("{}({})", names[variant().index()],
                     std::visit([](const auto& e) { return e.debug(); }, variant()));
}

struct Starter {
  // `serial` and `forwards` belong to the caller, because the undo step needs them after this
  // coroutine has failed and its own state is gone.
  static asio::awaitable<SResult<Session>> steps(const AdbClient& adb, std::string_view asked,
                                                 const core::Artifacts& artifacts,
                                                 const core::clipboard::ClipboardHub& hub, std::string& serial,
                                                 std::vector<std::uint16_t>& forwards) {
    auto found = co_await core::transport::find_device(adb, asked);
    if (!found) co_return base::unexpected(Error(std::move(found).error()));
    serial = std::move(*found);
    auto model = co_await core::transport::model(adb, serial);
    Session session;
    session.serial_ = serial;
    // A missing model is no reason to fail; the serial then serves as the name.
    session.model_ = model ? std::move(*model) : serial;
    session.adb_ = adb;
    TQ_INFO(log, "bootstrapping", base::log::kv("transport", base::cut_for_log(serial)),
            base::log::kv("name", base::cut_for_log(session.model_)));

    auto booted = co_await core::bootstrap::run(adb, serial, artifacts);
    if (!booted) co_return base::unexpected(Error(std::move(booted).error()));
    session.control_port_ = booted->port;
    session.server_task_ = std::move(booted->server_task);
    // Noted before the next step that can fail, so a refused control connection removes this
    // forward too.
    forwards.push_back(booted->port);

    auto control = co_await core::control::connect(booted->port);
    if (!control) co_return base::unexpected(Error(std::move(control).error()));

    const std::array<std::pair<std::string_view, std::uint16_t Session::*>, 4> media{{
        {VIDEO_SOCKET, &Session::video_port_},
        {AUDIO_SOCKET, &Session::audio_port_},
        {CAMERA_SOCKET, &Session::camera_port_},
        {MIC_SOCKET, &Session::mic_port_},
    }};
    for (const auto& [remote, member] : media) {
      auto port = co_await adb.forward(serial, remote);
      if (!port) co_return base::unexpected(Error(std::move(port).error()));
      // If the third media forward fails, the list holds the control port and two media ports, and
      // the undo removes those three.
      forwards.push_back(*port);
      session.*member = *port;
    }

    // Comes last because no step after it returns an error, so a start that fails earlier never
    // leaves the phone joined to the hub. The hub knows the phone by the serial asked for, which
    // may differ from the resolved one. `outgoing` is copied here, as the session keeps it as
    // well.
    co_await core::clipboard::attach(hub, asked, control->outgoing, std::move(control->incoming));
    session.outgoing_ = std::move(control->outgoing);
    session.control_tasks_ = std::move(control->tasks);
    co_return std::move(session);
  }
};

asio::awaitable<SResult<Session>> Session::start(const AdbClient& adb, std::string_view serial,
                                                 const core::Artifacts& artifacts,
                                                 const core::clipboard::ClipboardHub& hub) {
  std::string resolved;
  std::vector<std::uint16_t> forwards;
  // The undo captures by reference, so it sees the serial and ports as the steps left them, not as
  // they are now.
  co_return co_await core::detail::with_undo(
      Starter::steps(adb, serial, artifacts, hub, resolved, forwards),
      [&]() { return core::detail::remove_forwards(adb, resolved, forwards, log); });
}

asio::awaitable<std::string> Session::wait_end() {
  core::control::TaskResult ended;
  if (server_task_.valid()) {
    // Index 1 means the server task ended first; otherwise the control result decides the text
    // below.
    auto first = co_await (core::control::Control::closed(control_tasks_) || server_task_.wait());
    if (first.index() == 1) co_return "server on the phone exited";
    ended = std::get<0>(std::move(first));
  } else {
    ended = co_await core::control::Control::closed(control_tasks_);
  }
  if (ended) co_return "control connection closed";
  co_return ended.error().display();
}

asio::awaitable<void> Session::close(Session session) {
  {
    // Moved into locals so that they are destroyed at the end of this block, the server task
    // first, and not held while the removals wait for adb.
    auto tasks = std::move(session.control_tasks_);
    auto server = std::move(session.server_task_);
  }
  // `session` is held by value in this coroutine, so its serial and adb client stay alive until
  // all removals are done.
  const std::array<std::uint16_t, 5> ports{session.control_port_, session.video_port_, session.audio_port_,
                                           session.camera_port_, session.mic_port_};
  co_await core::detail::remove_forwards(session.adb_, session.serial_, ports, log);
}

}  // namespace core::session
