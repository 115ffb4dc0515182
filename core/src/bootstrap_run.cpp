/*
 * Brings the phone to the state the plan asks for and returns the local control port with a
 * watcher for a server it started. run_steps forwards the control socket, reads the phone's state,
 * probes the server and carries out the planned actions in order. A Run object passes the inputs,
 * tags, port and companion state between the steps. Companion trouble is logged and the run goes
 * on, while a server that can't be pushed or started ends it with an error. The forwarded port is
 * kept in a list owned by run, whose undo callback removes what is on it.
 */
#include "core/bootstrap.hpp"
#include "config/i18n.hpp"
#include "forwards.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <chrono>

namespace core::bootstrap {

namespace {

using adb_client::AdbClient;
using adb_client::AdbError;
using base::log::kv;
template <class T>
using BResult = base::Result<T, Error>;

auto& log = base::log::target("tarnquill_core::bootstrap");

// Together with the pause this gives the server 20 times 300 ms, or 6 s, plus the time the probes
// take.
constexpr int kStartAttempts = 20;
constexpr auto kStartPause = std::chrono::milliseconds(300);

// The span only borrows the text, which must stay alive until the push that uses it has finished.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One run's inputs, shared by its steps.
struct Run {
  // The client, the serial and the artifacts are borrowed, so the caller must keep them alive
  // until the run has ended.
  const AdbClient& adb;
  std::string_view serial;
  const core::Artifacts& artifacts;
  std::string server_tag;
  // Absent when there is no companion file to install. The install steps dereference it, so
  // install_companion checks it first.
  std::optional<std::string> companion_tag;
  // Local end of the control forward, which the probes connect to; zero until run_steps has made
  // the forward.
  std::uint16_t port = 0;
  // Starts as what the phone reported and becomes true after a successful install. When an update
  // fails but an older companion is present it stays true, so set-up still runs.
  bool companion_installed = false;
};

// The version file is written last, only after pm reports success. A failed install therefore
// leaves no new tag behind, and the next run plans the install again.
asio::awaitable<adb_client::AdbResult<void>> install_companion_steps(Run& run, const std::vector<std::uint8_t>& apk) {
  if (auto r = co_await run.adb.push(run.serial, COMPANION_APK_PATH, apk, 0644); !r) co_return r;
  const std::string install = fmt::format("pm install -r -g {}", COMPANION_APK_PATH);
  auto output = co_await run.adb.shell(run.serial, install);
  if (!output) co_return base::unexpected(std::move(output).error());
  if (contains(*output, "INSTALL_FAILED_UPDATE_INCOMPATIBLE")) {
    TQ_INFO(log, "companion signed with another key, reinstalling");
    // Android refuses to update an app signed with a different key, so the old one has to go
    // first, and its data goes with it.
    if (auto r = co_await run.adb.shell(run.serial, fmt::format("pm uninstall {}", COMPANION_PACKAGE)); !r) {
      co_return base::unexpected(std::move(r).error());
    }
    output = co_await run.adb.shell(run.serial, install);
    if (!output) co_return base::unexpected(std::move(output).error());
  }
  // The uploaded file is deleted before the output is judged, so a refused install does not leave
  // it on the phone.
  if (auto r = co_await run.adb.shell(run.serial, fmt::format("rm -f {}", COMPANION_APK_PATH)); !r) {
    co_return base::unexpected(std::move(r).error());
  }
  // A refusal by pm arrives as ordinary output rather than as an adb error, so only the text tells
  // whether the install worked.
  if (!contains(*output, "Success")) {
    co_return base::unexpected(AdbError::failed(config::i18n::trf(
        "pm install: {} (on Xiaomi enable «Установка через USB» in developer options)", base::trim(*output))));
  }
  co_return co_await run.adb.push(run.serial, COMPANION_VERSION_PATH, text_bytes(*run.companion_tag), 0644);
}

// A failed install is only a warning: the phone works without the companion.
asio::awaitable<void> install_companion(Run& run) {
  if (!run.artifacts.companion_apk || !run.companion_tag) co_return;
  if (auto r = co_await install_companion_steps(run, *run.artifacts.companion_apk); !r) {
    TQ_WARN(log, fmt::format("companion not installed: {}", r.error().display()));
    co_return;
  }
  TQ_INFO(log, "companion installed", base::log::Field{"version", *run.companion_tag});
  run.companion_installed = true;
  // The companion already counts as installed here. The outcome of this clean-up decides only
  // whether a line is logged.
  auto old = co_await run.adb.shell(run.serial, "pm uninstall space.orvel.fernvolta.companion 2>&1; "
                                                "rm -rf /data/local/tmp/fernvolta");
  if (old && contains(*old, "Success")) TQ_INFO(log, "removed the old FernVolta companion");
}

struct SetupCommand {
  std::string line;
  // A plain function pointer, so a report can capture nothing and must work from the trimmed
  // output alone.
  void (*report)(std::string_view output);
};

// The grant and allow_listener commands print nothing when they succeed, so their reports take
// non-empty output as a refusal. The last two commands log their output at debug level whatever it
// says.
std::vector<SetupCommand> setup_commands() {
  const std::string pkg(COMPANION_PACKAGE);
  return {
      {fmt::format("pm grant {} android.permission.WRITE_SECURE_SETTINGS", pkg),
       [](std::string_view out) {
         if (!out.empty()) {
           TQ_WARN(log, fmt::format("companion can't auto-enable wireless debugging, pm grant failed: {} (on Xiaomi "
                                    "enable «Отладка по USB (настройки безопасности)»)",
                                    out));
         } else {
           TQ_DEBUG(log, "companion granted android.permission.WRITE_SECURE_SETTINGS");
         }
       }},
      {fmt::format("cmd notification allow_listener {}/.NotificationService", pkg),
       [](std::string_view out) {
         if (!out.empty()) TQ_WARN(log, fmt::format("notification access not granted: {}", out));
       }},
      {fmt::format("pm grant {} android.permission.POST_NOTIFICATIONS", pkg),
       [](std::string_view out) {
         if (!out.empty()) TQ_DEBUG(log, "POST_NOTIFICATIONS grant", kv("output", out));
       }},
      {fmt::format("pm grant {} android.permission.SEND_SMS", pkg),
       [](std::string_view out) {
         if (!out.empty()) TQ_WARN(log, fmt::format("SMS replies unavailable, SEND_SMS not granted: {}", out));
       }},
      {fmt::format("dumpsys deviceidle whitelist +{}", pkg),
       [](std::string_view out) { TQ_DEBUG(log, "companion battery optimization exemption", kv("output", out)); }},
      {fmt::format("am broadcast -f 0x20 -n {}/.WirelessDebugReceiver -a {}.REGISTER", pkg, pkg),
       [](std::string_view out) { TQ_DEBUG(log, "companion register broadcast", kv("output", out)); }},
  };
}

// Each command is optional: one that is refused, or that fails as an adb operation (a
// time-out of the broadcast, say), is logged and the next one runs.
asio::awaitable<void> setup_companion(Run& run) {
  // Set-up is planned before it is known whether the install works, so this check skips it when no
  // companion is on the phone.
  if (!run.companion_installed) co_return;
  for (const auto& command : setup_commands()) {
    auto output = co_await run.adb.shell(run.serial, command.line);
    if (!output) {
      TQ_WARN(log, fmt::format("companion set-up command failed: {}", output.error().display()),
              kv("command", command.line));
      continue;
    }
    command.report(base::trim(*output));
  }
}

// The jar goes before the version file, so a push that breaks off half-way does not record the new
// tag for a jar that never arrived.
asio::awaitable<BResult<void>> push_server(Run& run) {
  if (auto r = co_await run.adb.push(run.serial, SERVER_JAR_PATH, run.artifacts.server_jar, 0644); !r) {
    co_return base::unexpected(Error::adb(std::move(r).error()));
  }
  if (auto r = co_await run.adb.push(run.serial, SERVER_VERSION_PATH, text_bytes(run.server_tag), 0644); !r) {
    co_return base::unexpected(Error::adb(std::move(r).error()));
  }
  TQ_INFO(log, "server pushed", base::log::Field{"version", run.server_tag});
  co_return BResult<void>{};
}

// The watcher of a server that answers with our tag, or an empty task when it did not start.
asio::awaitable<BResult<base::Task<void>>> start_server(Run& run) {
  auto stream = co_await run.adb.shell_stream(run.serial, start_command(run.server_tag));
  if (!stream) co_return base::unexpected(Error::adb(std::move(stream).error()));
  auto executor = co_await asio::this_coro::executor;
  // The watcher starts before the first probe, so the server's output is logged while it is still
  // coming up, including the reason for an early exit.
  auto watcher = base::Task<void>::spawn(executor, watch_server_output(std::move(*stream)));
  asio::steady_timer pause(executor);
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // A finished watcher means the output stream has ended, so further attempts would only waste
    // time.
    if (watcher.finished()) break;
    // An answer with another tag does not count: it comes from a different server than the one
    // just started.
    if (auto version = co_await probe_server(run.port); version && *version == run.server_tag) {
      TQ_INFO(log, "server started and responding");
      co_return std::move(watcher);
    }
    pause.expires_after(kStartPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return base::Task<void>{};
}

asio::awaitable<BResult<Bootstrapped>> run_steps(Run& run, std::vector<std::uint16_t>& forwards) {
  auto port = co_await run.adb.forward(run.serial, CONTROL_SOCKET);
  if (!port) co_return base::unexpected(Error::adb(std::move(port).error()));
  run.port = *port;
  // Recorded at once, so that a failure or cancellation in any later step finds the port in the
  // undo list.
  forwards.push_back(*port);
  TQ_DEBUG(log, "forward installed", kv("local_port", *port), kv("remote", CONTROL_SOCKET));

  run.server_tag = payload_tag(run.artifacts.server_jar);
  if (run.artifacts.companion_apk) run.companion_tag = payload_tag(*run.artifacts.companion_apk);

  auto state_text = co_await run.adb.shell(run.serial, remote_state_command());
  if (!state_text) co_return base::unexpected(Error::adb(std::move(state_text).error()));
  RemoteState remote = parse_remote_state(*state_text);
  // A server that answers with another tag counts as not responding, so it is replaced even when
  // the version file on the phone is current.
  if (auto version = co_await probe_server(run.port)) remote.server_responding = *version == run.server_tag;

  const std::vector<Action> actions = plan(remote, run.server_tag, run.companion_tag);
  TQ_INFO(log, "bootstrap plan", base::log::Field{"actions", debug_text(actions)},
          base::log::Field{"remote", remote.debug()});

  if (auto r = co_await run.adb.shell(run.serial, fmt::format("mkdir -p {}", WORKDIR)); !r) {
    co_return base::unexpected(Error::adb(std::move(r).error()));
  }

  run.companion_installed = remote.companion_installed;
  // Limits the recovery to one extra push. A plan of only StartServer may push and start a second
  // time, while a plan that has already pushed fails after its first unsuccessful start.
  bool pushed = false;
  // The task stays empty when the plan has no StartServer: the server was already running, and
  // this run has no output stream to watch.
  Bootstrapped done{run.port, {}};
  for (const Action action : actions) {
    switch (action) {
      case Action::InstallCompanion:
        co_await install_companion(run);
        break;
      case Action::SetupCompanion:
        co_await setup_companion(run);
        break;
      case Action::PushServer:
        if (auto r = co_await push_server(run); !r) co_return base::unexpected(std::move(r).error());
        pushed = true;
        break;
      case Action::StartServer: {
        auto watcher = co_await start_server(run);
        if (!watcher) co_return base::unexpected(std::move(watcher).error());
        // The version file may name a jar that is gone or damaged: push it once more.
        if (!watcher->valid() && !pushed) {
          TQ_INFO(log, "server did not start, pushing it again");
          if (auto r = co_await push_server(run); !r) co_return base::unexpected(std::move(r).error());
          watcher = co_await start_server(run);
          if (!watcher) co_return base::unexpected(std::move(watcher).error());
        }
        if (!watcher->valid()) co_return base::unexpected(Error(Error::ServerDidNotStart{}));
        done.server_task = std::move(*watcher);
        break;
      }
    }
  }
  co_return std::move(done);
}

}  // namespace

asio::awaitable<base::Result<Bootstrapped, Error>> run(const AdbClient& adb, std::string_view serial,
                                                       const core::Artifacts& artifacts) {
  Run state{adb, serial, artifacts, {}, {}, 0, false};
  std::vector<std::uint16_t> forwards;
  // Awaiting here, instead of handing the awaitable on, keeps state and forwards alive in this
  // frame while the steps and the undo callback refer to them.
  co_return co_await core::detail::with_undo(run_steps(state, forwards), [&]() {
    return core::detail::remove_forwards(adb, serial, forwards, log);
  });
}

}  // namespace core::bootstrap
