#pragma once
// The daemon's settings: a change is made in memory at once and written to config.toml a little
// later on a worker thread, so that the GTK thread never waits for another process's lock on the
// file. One save runs at a time; what a save could not write stays kept for the next one.
#include "config/config.hpp"

#include <sigc++/connection.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarnquill::daemon {

class SettingsSaves : public std::enable_shared_from_this<SettingsSaves> {
public:
  // A save starts `delay` after the first change not yet saved and writes every change made
  // meanwhile; it waits at most `lock_wait` for another process's lock.
  SettingsSaves(config::Config config, std::chrono::milliseconds delay, std::chrono::milliseconds lock_wait);
  SettingsSaves(const SettingsSaves&) = delete;
  SettingsSaves& operator=(const SettingsSaves&) = delete;
  ~SettingsSaves();

  // The settings in memory; the same object for the daemon's whole life.
  const std::shared_ptr<config::Config>& config() const { return store_.config(); }
  // Makes `change` in memory and saves it soon; false when it changes nothing.
  bool edit(config::Store::Change change);
  // On the way out: saves what is not saved yet, and every later change at once; what cannot be
  // written then is reported lost.
  void stop();
  // Whether no save is under way; its result comes back on the main context.
  bool idle() const { return !saving_; }

private:
  void save_now();
  void written(std::uint64_t batch_end, std::optional<base::Result<config::Config, config::Error>> result);
  // Warns of a failed save once for failures alike.
  void report(const base::Result<void, config::Error>& saved);

  config::Store store_;
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds lock_wait_;
  sigc::connection timer_;
  bool stopping_ = false;
  // A worker writes the file; its result comes back to the GTK thread.
  bool saving_ = false;
  // A save was asked for while one ran: it runs once that one is back.
  bool again_ = false;
  // The last failed save's text, so that saves failing alike warn once.
  std::optional<std::string> failure_;
};

}  // namespace tarnquill::daemon
