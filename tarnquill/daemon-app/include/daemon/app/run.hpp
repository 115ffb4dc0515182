#pragma once
// The `daemon` command's whole life: the single-instance GTK application, its services and its
// main loop on the calling (main) thread.
#include "adb_client/client.hpp"
#include "base/error.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "config/config.hpp"
#include "core/artifacts.hpp"
#include "daemon/app/updates.hpp"

#include <chrono>
#include <memory>

namespace tarnquill::daemon {

// How long the daemon gathers settings changes before one save writes them: 500 ms; a test
// build reads TQ_TEST_SAVE_DELAY_MS.
std::chrono::milliseconds save_delay_option();
// How long a save waits for another process's lock on the settings: config::kLockWait; a test
// build reads TQ_TEST_LOCK_WAIT_MS.
std::chrono::milliseconds lock_wait_option();

struct RunOptions {
  // How long the way out waits for the phone tasks to close their sessions.
  std::chrono::milliseconds stop_limit{std::chrono::seconds(5)};
  UpdateOptions updates = update_options();
  std::chrono::milliseconds save_delay = save_delay_option();
  std::chrono::milliseconds lock_wait = lock_wait_option();
};

// Returns when the application quits, or at once after activating a daemon already running;
// the only error is a failed registration of the application.
base::Result<void, base::Error> run(base::Runtime& runtime, adb_client::AdbClient adb, config::Config config,
                                    std::shared_ptr<const core::Artifacts> artifacts, RunOptions options = {});

}  // namespace tarnquill::daemon
