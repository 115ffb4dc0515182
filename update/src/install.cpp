#include "update/install.hpp"

#include "process.hpp"

#include "base/process.hpp"
#include "config/i18n.hpp"

#include <sys/stat.h>

namespace update {

namespace fs = std::filesystem;
using config::i18n::tr;

namespace {

// Runs as root. The user's file can change while the password prompt waits, so root copies it
// into a directory of its own, checks the copy's digest and installs only that copy. Everything
// from outside arrives as a positional argument: file, digest, package kind. Statuses from 125
// up are pkexec's and ours, so the package manager's own (dnf's 200 for a held lock) become 1.
constexpr const char* kInstallScript = R"sh(file=$1 sum=$2 kind=$3
case $kind in
  arch) set -- /usr/bin/pacman -U --noconfirm ;;
  fedora) set -- /usr/bin/dnf install -y ;;
  *) echo "unknown package kind: $kind" >&2; exit 2 ;;
esac
umask 077
dir=$(mktemp -d /var/tmp/tarnquill-update.XXXXXXXX) || exit 1
trap 'rm -rf -- "$dir"' EXIT
copy=$dir/${file##*/}
cp -- "$file" "$copy" || exit 1
actual=$(sha256sum < "$copy") || exit 1
if [ "${actual%% *}" != "$sum" ]; then exit 125; fi
"$@" "$copy"
status=$?
if [ "$status" -ge 125 ]; then status=1; fi
exit "$status"
)sh";

// The script's own status for a copy whose digest differs.
constexpr int kCopyMismatch = 125;

bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

}  // namespace

std::optional<InstallKind> install_kind(const std::optional<fs::path>& exe) {
  if (!exe || *exe != fs::path("/usr/bin/tarnquill")) return std::nullopt;
  if (exists("/usr/bin/pacman")) return InstallKind{"arch"};
  if (exists("/usr/bin/dnf")) return InstallKind{"fedora"};
  return std::nullopt;
}

std::optional<InstallKind> install_kind() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return install_kind(exe);
}

base::Result<void, std::string> install(const AvailableUpdate& update, const fs::path& directory,
                                        const std::optional<InstallKind>& kind, const HttpAgent& agent) {
  auto path = download(update, directory, agent);
  if (!path) return base::unexpected(std::move(path).error());
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove{*path};
  if (!kind) return base::unexpected(std::string(tr("TarnQuill установлен не из пакета — обновите его вручную")));
  const auto ran = base::process::run(
      {"pkexec", "/bin/sh", "-c", kInstallScript, "tarnquill-update", path->string(), update.sha256, kind->key});
  if (!ran) return base::unexpected("pkexec: " + ran.error().message());
  const auto& status = ran->status;
  if (status == 0) return {};
  if (status && *status >= 126) return base::unexpected(std::string(tr("установка отменена")));
  if (status == kCopyMismatch) {
    return base::unexpected(std::string(tr("контрольная сумма не совпала — файл повреждён или подменён")));
  }
  return base::unexpected(process::last_line(ran->err).value_or(std::string(tr("ошибка установки"))));
}

base::Result<void, std::string> install(const AvailableUpdate& update, const fs::path& directory) {
  return install(update, directory, install_kind(), http_agent());
}

}  // namespace update
