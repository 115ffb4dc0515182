#pragma once
// Installing a found update: the verified download, the package manager through pkexec and
// the daemon's restart. Everything here blocks.
#include "update/check.hpp"
#include "update/http.hpp"

#include "base/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace update {

inline constexpr std::uint64_t kPackageLimit = std::uint64_t{1} << 29;

// The package manager this copy can drive: "arch" (/usr/bin/pacman) or "fedora" (/usr/bin/dnf).
struct InstallKind {
  std::string key;
  bool operator==(const InstallKind&) const = default;
};

// Only for a copy running as /usr/bin/tarnquill.
std::optional<InstallKind> install_kind();
std::optional<InstallKind> install_kind(const std::optional<std::filesystem::path>& exe);

// The user's cache directory's tarnquill/update.
std::filesystem::path update_directory();

// The verified package's path inside `directory`, or the error's text. The body is hashed and
// written as it arrives, under a temporary name that is removed unless the digest matches.
base::Result<std::filesystem::path, std::string> download(const AvailableUpdate& update,
                                                          const std::filesystem::path& directory,
                                                          const HttpAgent& agent = http_agent(),
                                                          std::uint64_t limit = kPackageLimit);

// Downloads, then has root copy the file into a directory of its own, check its digest there
// and install that copy. The downloaded file is removed afterwards.
base::Result<void, std::string> install(const AvailableUpdate& update, const std::filesystem::path& directory);
base::Result<void, std::string> install(const AvailableUpdate& update, const std::filesystem::path& directory,
                                        const std::optional<InstallKind>& kind, const HttpAgent& agent);

// Starts the new version: true when the caller must quit now, false when the service manager
// stops this process itself; the error's text when no restart could be started.
base::Result<bool, std::string> restart_daemon();
// Under systemd only when our own unit is tarnquill.service; else a helper that waits for
// `old` to end and then runs the new daemon.
base::Result<bool, std::string> restart_daemon(pid_t old);

}  // namespace update
