// Read-modify-write of the settings file under a lock shared by every process of the user,
// so that the daemon, the settings window and a command run meanwhile never undo each other.
#include "base/file.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace config {

namespace fs = std::filesystem;

namespace {

// Closing the descriptor releases the lock.
base::Result<base::Fd, Error> lock_settings(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::unexpected(Error(Error::Io{ec}));

  fs::path lock_path = path;
  lock_path += ".lock";
  base::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return base::unexpected(Error(Error::Lock{lock_path, base::last_errno()}));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::unexpected(Error(Error::Lock{lock_path, base::last_errno()}));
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

base::Result<std::vector<fs::path>, Error> remove_save_leftovers() {
  const fs::path path = config_path();
  // Under the lock no other process is between writing its temporary file and renaming it.
  const auto lock = lock_settings(path);
  if (!lock) return base::unexpected(lock.error());
  auto target = link_target(path);
  if (!target) return base::unexpected(Error(Error::Io{target.error()}));
  return base::remove_replace_leftovers(*target);
}

}  // namespace config
