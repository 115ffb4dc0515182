// Loading and saving config.toml. A save writes a temporary file of its own beside the
// settings file (beside the file it links to, when it is a symbolic link), flushes it to disk
// and renames it over the old one, so that a crash or a second writer never leaves a partial
// or mixed file: the file is always one whole save.
#include "base/file.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace config {

namespace fs = std::filesystem;

namespace {

// Reads the whole file; ENOENT and friends come back as the error code.
base::Result<std::string, std::error_code> read_file(const fs::path& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::unexpected(base::last_errno());
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(base::last_errno());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::error_code sync_dir(const fs::path& dir) {
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::last_errno();
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return base::last_errno();
  return {};
}

}  // namespace

// The file a save replaces: `path` itself, or the file its chain of symbolic links ends at,
// so that settings kept elsewhere (a dotfiles checkout) stay linked. A link to a file that
// does not exist names the file to create.
base::Result<fs::path, std::error_code> link_target(fs::path path) {
  constexpr int max_links = 40;  // as the kernel allows when it follows them
  for (int i = 0; i < max_links; ++i) {
    std::error_code ec;
    const fs::path next = fs::read_symlink(path, ec);
    if (ec == std::errc::invalid_argument || ec == std::errc::no_such_file_or_directory) return path;
    if (ec) return base::unexpected(ec);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return base::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

base::Result<Config, Error> Config::load() {
  const fs::path path = config_path();
  auto text = read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return Config{};
    return base::unexpected(Error(Error::Read{path, text.error().message()}));
  }
  if (!base::is_valid_utf8(*text)) {
    return base::unexpected(Error(Error::Read{path, "stream did not contain valid UTF-8"}));
  }
  auto config = from_toml(*text);
  if (!config) return base::unexpected(Error(Error::Parse{path, std::move(config).error()}));
  return std::move(*config);
}

base::Result<void, Error> Config::save() const {
  const fs::path path = config_path();
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::unexpected(Error(Error::Io{ec}));

  auto target = link_target(path);
  if (!target) return base::unexpected(Error(Error::Write{path, target.error()}));

  if (auto replaced = base::replace_file(*target, serialize(), 0666); !replaced) {
    const auto& failed = replaced.error();
    if (failed.step == base::ReplaceError::Step::Rename) return base::unexpected(Error(Error::Write{path, failed.error}));
    return base::unexpected(Error(Error::Io{failed.error}));
  }
  if (auto sync_ec = sync_dir(target->parent_path())) return base::unexpected(Error(Error::Write{path, sync_ec}));
  return {};
}

}  // namespace config
