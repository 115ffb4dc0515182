#pragma once
// The road from an optional serial to a running session, shared by the commands that prepare
// one phone and the daemon: the adb server, the phone, the artifacts, then the start joined to
// the process's one clipboard hub. It is two steps so that the caller can start its hub and
// announce the phone in between, and race the start against a stop request of its own.
#include "adb_client/client.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "config/error.hpp"
#include "core/artifacts.hpp"
#include "core/clipboard.hpp"
#include "core/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace core::session {

// The settings, read only when no serial was asked: a command loads the file, a daemon hands
// the copy it keeps.
using SettingsSource = std::function<base::Result<config::Config, config::Error>()>;

// The serial asked for, unchanged and looked up nowhere; else the one phone the settings know.
base::Result<std::string, base::Error> choose_device(std::optional<std::string> asked, const SettingsSource& settings);

// The phone a start works on and the files it carries there.
struct Target {
  std::string serial;
  core::Artifacts artifacts;
};

// Makes sure the adb server runs, chooses the phone and finds the artifacts, in that order; the
// first failure is the error.
asio::awaitable<base::Result<Target, base::Error>> prepare_target(const adb_client::AdbClient& adb,
                                                                  std::optional<std::string> asked,
                                                                  const SettingsSource& settings);

// `Session::start` on the target, the phone joining the hub the process runs.
asio::awaitable<base::Result<Session, base::Error>> start_for(const adb_client::AdbClient& adb, const Target& target,
                                                              const core::clipboard::ClipboardHub& hub);

}  // namespace core::session
