// Read-modify-write of the settings file under a lock shared by every process of the user,
// so that the daemon, the settings window and a command run meanwhile never undo each other.
#include "base/file.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace config {

namespace fs = std::filesystem;

namespace {

// Closing the descriptor releases the lock. Without a limit the wait lasts as long as another
// process holds the lock.
base::Result<base::Fd, Error> lock_settings(const fs::path& path,
                                            std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::unexpected(Error(Error::Io{ec}));

  fs::path lock_path = path;
  lock_path += ".lock";
  // Shared by every process that saves, so never made exclusively; but never opened through a
  // link planted at its name either.
  base::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return base::unexpected(Error(Error::Lock{lock_path, base::last_errno()}));
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (::flock(lock.get(), limit ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      return base::unexpected(Error(Error::Lock{lock_path, base::last_errno()}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lock;
}

}  // namespace

base::Result<Config, Error> edit(const std::function<void(Config&)>& change) {
  const auto lock = lock_settings(config_path());
  if (!lock) return base::unexpected(lock.error());

  auto config = Config::load();
  if (!config) return base::unexpected(std::move(config).error());
  change(*config);
  if (auto saved = config->save(); !saved) return base::unexpected(std::move(saved).error());
  return std::move(*config);
}

bool Store::change(Change change) {
  Config changed = *config_;
  change(changed);
  if (changed == *config_) return false;
  *config_ = std::move(changed);
  if (unsaved_.size() == kMaxUnsaved) {
    unsaved_.erase(unsaved_.begin());
    ++first_;
  }
  unsaved_.push_back(std::move(change));
  return true;
}

base::Result<void, Error> Store::save(std::chrono::milliseconds lock_wait) {
  if (unsaved_.empty()) return {};
  auto batch = unsaved_batch();
  auto written = write(batch.changes, lock_wait);
  return settle(batch.end, std::move(written));
}

Store::Batch Store::unsaved_batch() const { return Batch{unsaved_, first_ + unsaved_.size()}; }

base::Result<Config, Error> Store::write(const std::vector<Change>& changes, std::chrono::milliseconds lock_wait) {
  const auto lock = lock_settings(config_path(), lock_wait);
  if (!lock) return base::unexpected(lock.error());

  auto on_file = Config::load();
  if (!on_file) return base::unexpected(std::move(on_file).error());
  Config changed = *on_file;
  for (const auto& change : changes) change(changed);
  if (changed != *on_file) {
    if (auto saved = changed.save(); !saved) return base::unexpected(std::move(saved).error());
  }
  return changed;
}

base::Result<void, Error> Store::settle(std::uint64_t batch_end, base::Result<Config, Error> written) {
  if (!written) return base::unexpected(std::move(written).error());
  // Those of the batch that are still kept; the oldest may have been dropped meanwhile.
  const auto done = static_cast<std::size_t>(std::min<std::uint64_t>(batch_end > first_ ? batch_end - first_ : 0,
                                                                     unsaved_.size()));
  unsaved_.erase(unsaved_.begin(), unsaved_.begin() + static_cast<std::ptrdiff_t>(done));
  first_ += done;
  Config now = std::move(*written);
  for (const auto& change : unsaved_) change(now);
  *config_ = std::move(now);
  return {};
}

base::Result<std::vector<fs::path>, Error> remove_save_leftovers(std::chrono::milliseconds lock_wait) {
  const fs::path path = config_path();
  // Under the lock no other process is between writing its temporary file and renaming it.
  const auto lock = lock_settings(path, lock_wait);
  if (!lock) return base::unexpected(lock.error());
  auto target = link_target(path);
  if (!target) return base::unexpected(Error(Error::Io{target.error()}));
  return base::remove_replace_leftovers(*target);
}

}  // namespace config
