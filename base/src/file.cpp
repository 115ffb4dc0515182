/*
 * Replaces a file by filling a temporary sibling, syncing it and renaming it over the target. A
 * process killed before the rename leaves that sibling behind; the cleanup finds it by the shape
 * of its name, so the name built in `replace_file` and the test in `is_replace_temp` must change
 * together.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace base {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 16;

}  // namespace

// Call it straight after the failing call, before another one can overwrite errno.
std::error_code last_errno() { return {errno, std::generic_category()}; }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code Fd::close() {
  // Gives up the descriptor before closing, so the destructor won't close the number again even if
  // this close fails. An empty Fd reports success.
  const int fd = std::exchange(fd_, -1);
  return fd < 0 || ::close(fd) == 0 ? std::error_code{} : last_errno();
}

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno();
    }
    // After 4 of 10 bytes are written, the loop goes on with the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto fail = [](ReplaceError::Step step, std::error_code error) { return base::unexpected(ReplaceError{step, error}); };
  std::random_device random;
  std::filesystem::path temp;
  Fd fd;
  for (int attempt = 0; fd.get() < 0; ++attempt) {
    temp = path;
    temp += fmt::format(".{:08x}{:08x}{}", random(), random(), kTempSuffix);
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // Only a name already taken is retried, with nine names tried at most. The assignment above
    // closes nothing, as `fd` was still empty, so errno still comes from `open`.
    if (fd.get() < 0 && (errno != EEXIST || attempt == 8)) return fail(ReplaceError::Step::Write, last_errno());
  }
  std::error_code written = write_all(fd.get(), data);
  if (!written && ::fsync(fd.get()) != 0) written = last_errno();
  // Closes even after a failed write, but keeps the earlier error.
  if (const auto closed = fd.close(); !written) written = closed;
  if (written) {
    ::unlink(temp.c_str());
    return fail(ReplaceError::Step::Write, written);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because `unlink` may change errno.
    const auto renamed = last_errno();
    ::unlink(temp.c_str());
    return fail(ReplaceError::Step::Rename, renamed);
  }
  return {};
}

bool is_replace_temp(const std::filesystem::path& path, std::string_view name) {
  const std::string own = path.filename().string();
  // For "a.conf" the length must be 6 + 1 + 16 + 4 = 27. Checking it first keeps the indexing and
  // `substr` below in range.
  if (own.empty() || name.size() != own.size() + 1 + kTempDigits + kTempSuffix.size()) return false;
  if (!name.starts_with(own) || name[own.size()] != '.' || !name.ends_with(kTempSuffix)) return false;
  const auto digits = name.substr(own.size() + 1, kTempDigits);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::filesystem::path> remove_replace_leftovers(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  // A directory that can't be opened or read further ends the loop without an error; what was
  // deleted so far is returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A link or directory of that name is not one of ours.
    std::error_code kind;
    // `is_regular_file` follows links, so links must be ruled out first.
    if (it->is_symlink(kind) || !it->is_regular_file(kind)) continue;
    if (!is_replace_temp(path, it->path().filename().string())) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

}  // namespace base
