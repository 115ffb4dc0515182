#include "config/paths.hpp"

#include "base/log.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace config {

namespace fs = std::filesystem;

namespace {
auto& log = base::log::target("tarnquill_config");
}  // namespace

fs::path base_dir() {
  // An empty or relative XDG_CONFIG_HOME is not a base directory: it would put the
  // settings under whatever the working directory happens to be.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config";
  return ".";
}

fs::path config_path() { return base_dir() / "tarnquill" / "config.toml"; }

bool migrate_legacy_dir() {
  const fs::path base = base_dir();
  const fs::path earlier = base / "fernvolta";
  const fs::path current = base / "tarnquill";
  struct stat st {};
  if (::stat(current.c_str(), &st) == 0) return false;
  if (::stat(earlier.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::rename(earlier.c_str(), current.c_str()) != 0) {
    const int err = errno;
    TQ_WARN(log, fmt::format("moving settings from {}: {}", earlier.string(), std::strerror(err)));
    return false;
  }
  TQ_INFO(log, fmt::format("settings moved from {} to {}", earlier.string(), current.string()));
  return true;
}

}  // namespace config
