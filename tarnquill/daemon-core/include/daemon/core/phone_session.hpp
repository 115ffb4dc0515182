#pragma once
// The per-phone tasks of the daemon: the session loop of a phone in full mode, the clipboard
// bridge of a link phone, and switching Bluetooth on on a phone.
#include "daemon/core/deps.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace tarnquill::daemon {

namespace asio = boost::asio;

struct SessionTimings {
  // The pause after a session ended or failed to start.
  std::chrono::milliseconds pause{std::chrono::seconds(3)};
  // The time limit of each broadcast to the companion.
  std::chrono::milliseconds companion_shell{adb_client::kShellLimit};
};

// Waits for the phone online, starts a session, publishes it, waits for its end, withdraws
// it, pauses and starts over; returns once the reconnect statuses can no longer change.
// Aborted, it closes its running session (forwards removed) and withdraws only its own entry.
asio::awaitable<void> phone_session(std::string serial, SessionDeps deps, SessionTimings timings = {});

// Joins a link phone to the clipboard hub; `key` is "link:" and the phone id.
asio::awaitable<void> clipboard_bridge(std::string key, core::clipboard::ClipboardHub hub,
                                       base::Sender<proto::Envelope> outgoing,
                                       base::Receiver<phone_link::ClipboardUpdate> incoming);

// Runs the reconnect supervisor. Nothing awaits its result, so an end by an error is logged here;
// an abort ends it quietly.
asio::awaitable<void> run_supervisor(asio::awaitable<void> supervisor);

// Switches Bluetooth on on the phone and opens its Bluetooth settings.
asio::awaitable<void> enable_bluetooth_task(adb_client::AdbClient adb, std::string serial);

// Pairs the phone's companion app with the link over adb (nothing when it is paired already).
// The phone is stored as paired only once the companion answered "ok"; it binds the
// configured serial. Never fails: every outcome is logged.
asio::awaitable<void> pair_companion(std::shared_ptr<phone_link::LinkServer> link, adb_client::AdbClient adb,
                                     std::string transport_serial, std::string configured_serial,
                                     std::chrono::milliseconds shell_limit = adb_client::kShellLimit);

}  // namespace tarnquill::daemon
