#include "daemon/app/settings_saves.hpp"

#include "glib_bridge/worker.hpp"

#include "base/error.hpp"
#include "base/log.hpp"

#include <glibmm/main.h>

namespace tarnquill::daemon {

namespace {

auto& log = base::log::target("tarnquill::daemon");

using Written = base::Result<config::Config, config::Error>;

}  // namespace

SettingsSaves::SettingsSaves(config::Config config, std::chrono::milliseconds delay, std::chrono::milliseconds lock_wait)
    : store_(std::move(config)), delay_(delay), lock_wait_(lock_wait) {}

SettingsSaves::~SettingsSaves() { timer_.disconnect(); }

bool SettingsSaves::edit(config::Store::Change change) {
  if (!store_.change(std::move(change))) return false;
  if (stopping_) {
    save_now();
  } else if (!timer_.connected()) {
    // One save for a burst of changes: a phone renaming itself at each reconnect must not keep
    // a worker writing.
    timer_ = Glib::signal_timeout().connect(
        [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->save_now();
          return false;
        },
        static_cast<unsigned>(delay_.count()));
  }
  return true;
}

void SettingsSaves::stop() {
  // A failure now warns again, as nothing saves after it.
  stopping_ = true;
  failure_.reset();
  save_now();
}

void SettingsSaves::save_now() {
  timer_.disconnect();
  if (saving_) {
    again_ = true;
    return;
  }
  if (!store_.unsaved()) return;
  saving_ = true;
  auto batch = store_.unsaved_batch();
  // The file is edited under its lock, so a command run meanwhile keeps its change. The worker
  // starts at once, also on the way out while the main loop no longer runs.
  glib_bridge::run_in_worker<Written>(
      [changes = std::move(batch.changes), wait = lock_wait_] { return config::Store::write(changes, wait); },
      [weak = weak_from_this(), end = batch.end](std::optional<Written> result) {
        if (auto self = weak.lock()) self->written(end, std::move(result));
      });
}

void SettingsSaves::written(std::uint64_t batch_end, std::optional<Written> result) {
  saving_ = false;
  // A write that threw leaves its changes kept, like a failed one.
  if (result) report(store_.settle(batch_end, std::move(*result)));
  if (again_) {
    again_ = false;
    save_now();
  }
}

void SettingsSaves::report(const base::Result<void, config::Error>& saved) {
  if (saved) {
    failure_.reset();
    return;
  }
  auto text = base::one_line(saved.error());
  if (text != failure_) {
    TQ_WARN(log, "saving config: " + text + (stopping_ ? " (lost: the daemon stops)" : " (kept for the next save)"));
  }
  failure_ = std::move(text);
}

}  // namespace tarnquill::daemon
