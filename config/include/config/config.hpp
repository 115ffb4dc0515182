#pragma once
// The user's settings: one record of eight sections, read from and written to config.toml.
#include "base/error.hpp"
#include "base/result.hpp"
#include "config/error.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The default of `ui.language`.
std::string default_language();

struct DeviceConfig {
  std::optional<std::string> name;
  bool full_mode = true;

  bool operator==(const DeviceConfig&) const = default;
};

struct NotificationsConfig {
  // Package names of phone apps whose notifications are not shown.
  std::set<std::string> muted;

  bool operator==(const NotificationsConfig&) const = default;
};

struct VideoConfig {
  std::uint32_t max_size = 1920;  // long side in pixels; 0 = the phone's own size
  std::uint32_t bit_rate = 8000000;
  std::uint32_t max_fps = 60;

  bool operator==(const VideoConfig&) const = default;
};

struct LinkPaired {
  std::string id;
  std::string name;
  std::string secret_sha256;
  std::optional<std::string> serial;

  bool operator==(const LinkPaired&) const = default;
};

struct LinkConfig {
  std::uint16_t port = 27190;
  std::vector<LinkPaired> paired;  // in the order they were added

  // Appends `record`, first dropping the entries with its id or its (non-empty) serial.
  void add_paired(LinkPaired record);
  // Gives the phone `id` the serial, taking it from any other entry; true when the list changed.
  bool set_paired_serial(std::string_view id, const std::optional<std::string>& serial);

  bool operator==(const LinkConfig&) const = default;
};

struct UpdateConfig {
  bool check = true;

  bool operator==(const UpdateConfig&) const = default;
};

struct WebcamMode {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t fps;

  bool operator==(const WebcamMode&) const = default;
};

struct WebcamConfig {
  bool front = true;
  std::uint32_t height = 720;
  bool wide = true;
  std::uint32_t max_fps = 30;
  bool mic = true;
  std::uint32_t rotation = 0;  // degrees
  bool mirror = false;

  // The capture mode: height and frame rate snapped to the sizes cameras offer.
  WebcamMode mode() const;

  bool operator==(const WebcamConfig&) const = default;
};

struct UiConfig {
  std::string language = default_language();  // "auto", "ru" or "en"; other texts kept as read

  bool operator==(const UiConfig&) const = default;
};

struct Config {
  std::map<std::string, DeviceConfig> devices;  // keyed by adb serial
  NotificationsConfig notifications;
  VideoConfig video;
  LinkConfig link;
  std::vector<std::string> bluetooth_audio;  // carried from load to save unchanged
  UpdateConfig update;
  WebcamConfig webcam;
  UiConfig ui;

  static base::Result<Config, ParseError> from_toml(std::string_view text);
  // The whole document, sections in their fixed order.
  std::string serialize() const;

  // The settings file's contents; the defaults when there is no file.
  static base::Result<Config, Error> load();
  // Replaces the settings file as a whole.
  base::Result<void, Error> save() const;

  // Adds the serial when it is new (true) and sets its name when one is given.
  bool remember_device(const std::string& serial, const std::optional<std::string>& name);

  bool operator==(const Config&) const = default;
};

// One change of the settings file that keeps every other process's changes: under an exclusive
// lock on "config.toml.lock" beside the file, loads the file anew (the defaults when there is
// none), applies `change` and saves. A load error is returned and nothing is written. Gives the
// settings as saved, for a caller that keeps a copy in memory. Waits for the lock as long as
// another process holds it: for commands, not for a thread that must keep answering.
base::Result<Config, Error> edit(const std::function<void(Config&)>& change);

// How long the daemon waits for another process's lock before it keeps its changes for later.
inline constexpr std::chrono::milliseconds kLockWait{200};

// The settings a process keeps in memory, shared with whoever reads them, and its changes that no
// save has written yet. Each change is kept as the function that made it and made again on the
// file as the next save finds it, so a failed save loses nothing and another process's changes
// meanwhile stay. One thread only, but for `write`.
class Store {
public:
  // Called again by each save until one succeeds, on whichever thread writes: it holds what it
  // needs by value.
  using Change = std::function<void(Config&)>;
  // The kept changes one save takes, and the number of the change after its last.
  struct Batch {
    std::vector<Change> changes;
    std::uint64_t end = 0;
  };
  // Beyond this many unsaved changes the oldest are dropped: a phone renaming itself while the
  // file cannot be written must not grow the list without end.
  static constexpr std::size_t kMaxUnsaved = 1000;

  explicit Store(Config config) : config_(std::make_shared<Config>(std::move(config))) {}

  // The settings in memory; the same object for the store's whole life.
  const std::shared_ptr<Config>& config() const { return config_; }
  // Makes `change` in memory and keeps it for the next save; false, and nothing kept, when it
  // changes nothing there.
  bool change(Change change);
  bool unsaved() const { return !unsaved_.empty(); }
  // Under the lock of `edit`, waited for at most `lock_wait`: loads the file anew, makes the kept
  // changes on it in their order and saves it, unless that leaves it as it was. The result
  // becomes the settings in memory. On failure the changes stay kept and memory stays as it is.
  base::Result<void, Error> save(std::chrono::milliseconds lock_wait = kLockWait);

  // The same save in three steps, for a thread that must not wait for the lock: take the batch
  // here, `write` it on any thread, then `settle` its result here. Changes made meanwhile stay
  // kept for the next save and are made on the settings as written.
  Batch unsaved_batch() const;
  // Under the lock, waited for at most `lock_wait`: loads the file anew, makes `changes` on it in
  // their order and saves it, unless that leaves it as it was. The settings as written.
  static base::Result<Config, Error> write(const std::vector<Change>& changes, std::chrono::milliseconds lock_wait);
  // A batch written is no longer kept and the settings written, with the changes made since,
  // become the settings in memory; after a failure everything stays as it is. Gives the failure.
  base::Result<void, Error> settle(std::uint64_t batch_end, base::Result<Config, Error> written);

private:
  std::shared_ptr<Config> config_;
  std::vector<Change> unsaved_;
  // The number of the first kept change: every change made counts, also those dropped.
  std::uint64_t first_ = 0;
};

// Deletes the temporary files of saves killed before their rename, beside the settings file
// (or the file it links to), under the lock of `edit`, waited for at most `lock_wait`. The paths
// deleted.
base::Result<std::vector<std::filesystem::path>, Error> remove_save_leftovers(
    std::chrono::milliseconds lock_wait = kLockWait);

}  // namespace config
