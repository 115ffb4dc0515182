#include "daemon/core/phone_session.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/session.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <optional>

namespace tarnquill::daemon {

namespace {

using core::session::Session;
using discovery::supervisor::ReconnectStatus;

auto& log = base::log::target("tarnquill::daemon");

void print_line(const std::string& text) { base::log::print_line(text); }

bool online(const discovery::supervisor::StatusMap& statuses, const std::string& serial) {
  const auto it = statuses.find(serial);
  return it != statuses.end() && std::holds_alternative<ReconnectStatus::Online>(it->second.value);
}

// False once the statuses can no longer change.
asio::awaitable<bool> wait_online(discovery::supervisor::StatusReceiver& statuses, const std::string& serial) {
  // A gone supervisor ends the task even when its last word was "online".
  bool open = !statuses.closed();
  while (open) {
    const auto current = statuses.borrow_and_update();
    if (online(current, serial)) co_return true;
    open = co_await statuses.changed() && !statuses.closed();
  }
  co_return false;
}

// Owns a started session until it is closed, and its registry entry while it is published.
// An aborted task still closes its session before it ends (see close_to_the_end); the entry goes
// only while it is still this session's.
class RunningSession {
public:
  RunningSession(const SessionDeps& deps, std::string key, Session session)
      : deps_(deps), key_(std::move(key)), session_(std::move(session)) {}
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

  ~RunningSession() { release(); }

  Session& session() { return *session_; }

  void publish() {
    const auto& s = *session_;
    insertion_ = deps_.registry->insert(
        key_, SessionEntry{s.model(), s.serial(), s.outgoing(),
                           MediaPorts{s.video_port(), s.audio_port(), s.camera_port(), s.mic_port()}});
    deps_.tray_dirty.try_send(TrayDirty{});
  }

  void withdraw() {
    if (insertion_) deps_.registry->remove_if_current(key_, *insertion_);
    insertion_.reset();
    deps_.tray_dirty.try_send(TrayDirty{});
  }

  // Withdraws the entry while it is still this session's.
  void release() {
    if (insertion_ && deps_.registry->remove_if_current(key_, *insertion_)) deps_.tray_dirty.try_send(TrayDirty{});
    insertion_.reset();
  }

  asio::awaitable<void> close() {
    if (!session_) co_return;
    auto session = std::move(*session_);
    session_.reset();
    co_await Session::close(std::move(session));
  }

private:
  const SessionDeps& deps_;
  std::string key_;
  std::optional<Session> session_;
  std::optional<std::uint64_t> insertion_;
};

// Some waits end quietly rather than throw when the task is aborted (a task's end seen as the
// connection's end): an aborted task must not go on as if the session had ended.
asio::awaitable<bool> aborted() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Publishes the started session and waits for its end; false when the task was aborted first.
asio::awaitable<bool> serve(RunningSession& running, const SessionDeps& deps, const std::string& serial,
                            const SessionTimings& timings, const std::string& model) {
  if (deps.link) {
    co_await pair_companion(deps.link, deps.adb, running.session().serial(), serial, timings.companion_shell);
    if (co_await aborted()) co_return false;
  }
  running.publish();
  const std::string reason = co_await running.session().wait_end();
  if (co_await aborted()) co_return false;
  running.withdraw();
  print_line(fmt::format("{}: disconnected ({})", model, reason));
  co_return true;
}

}  // namespace

asio::awaitable<void> phone_session(std::string serial, SessionDeps deps, SessionTimings timings) {
  for (;;) {
    if (!co_await wait_online(deps.statuses, serial)) co_return;
    auto started = co_await Session::start(deps.adb, serial, *deps.artifacts, deps.clipboard);
    if (!started) {
      TQ_WARN(log, fmt::format("can't start session: {}", started.error().display()),
              base::log::kv("serial", base::cut_for_log(serial)));
    } else {
      RunningSession running(deps, serial, std::move(*started));
      // The phone names its model: cut and escaped before it reaches the terminal.
      const std::string model = base::printable(base::cut_for_log(running.session().model()));
      print_line(fmt::format("{}: connected", model));
      bool ended = false;
      std::exception_ptr failure;
      try {
        ended = co_await serve(running, deps, serial, timings, model);
      } catch (...) {
        failure = std::current_exception();
      }
      // Not while the phone still shows as connected: the entry goes before the close.
      if (!ended) running.release();
      // The close runs to its end, its forwards removed, even when the task is aborted before or
      // meanwhile: an abort is only noted, so that whoever waits for the task's end also waits for
      // the close. Inline: awaiting another coroutine of an aborted task throws at once.
      const bool aborted_before = cancelled(co_await asio::this_coro::cancellation_state);
      co_await asio::this_coro::reset_cancellation_state(
          [](asio::cancellation_type type) { return type; },
          [](asio::cancellation_type) { return asio::cancellation_type::none; });
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await running.close();
      const bool aborted_during = cancelled(co_await asio::this_coro::cancellation_state);
      co_await asio::this_coro::throw_if_cancelled(true);
      co_await asio::this_coro::reset_cancellation_state();
      if (failure) std::rethrow_exception(failure);
      if (!ended || aborted_before || aborted_during) co_return;
    }
    co_await sleep_for(timings.pause);
  }
}

asio::awaitable<void> run_supervisor(asio::awaitable<void> supervisor) {
  std::string failure;
  try {
    co_await std::move(supervisor);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // An abort ends its waits with errors of their own ("operation aborted", or several at once).
  if (failure.empty() || co_await aborted()) co_return;
  TQ_ERROR(log, fmt::format("reconnect supervisor stopped: {}", failure));
}

asio::awaitable<void> clipboard_bridge(std::string key, core::clipboard::ClipboardHub hub,
                                       base::Sender<proto::Envelope> outgoing,
                                       base::Receiver<phone_link::ClipboardUpdate> incoming) {
  co_await core::clipboard::attach(hub, key, core::control::Sender(std::move(outgoing)),
                                   core::control::ClipboardReceiver(std::move(incoming)));
}

asio::awaitable<void> enable_bluetooth_task(adb_client::AdbClient adb, std::string serial) {
  for (const std::string_view command : {"cmd bluetooth_manager enable", "am start -a android.settings.BLUETOOTH_SETTINGS"}) {
    if (auto done = co_await adb.shell(serial, command); !done) {
      TQ_WARN(log, fmt::format("bluetooth on the phone: {}", done.error().display()), base::log::kv("command", command));
    }
  }
}

}  // namespace tarnquill::daemon
