// Read-modify-write of the settings file under a lock shared by every process of the user,
// so that the daemon, the settings window and a command run meanwhile never undo each other.
#include "config/config.hpp"
#include "config/paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace config {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Holds the exclusive lock until destroyed; closing the descriptor releases it.
class FileLock {
public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

private:
  int fd_;
};

}  // namespace

base::Result<Config, Error> edit(const std::function<void(Config&)>& change) {
  const fs::path path = config_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::unexpected(Error(Error::Io{ec}));

  fs::path lock_path = path;
  lock_path += ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::unexpected(Error(Error::Lock{lock_path, last_error()}));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return base::unexpected(Error(Error::Lock{lock_path, last_error()}));
  }

  auto config = Config::load();
  if (!config) return base::unexpected(std::move(config).error());
  change(*config);
  if (auto saved = config->save(); !saved) return base::unexpected(std::move(saved).error());
  return std::move(*config);
}

}  // namespace config
