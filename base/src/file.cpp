#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <random>

namespace base {

std::error_code last_errno() { return {errno, std::generic_category()}; }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code Fd::close() {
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
    temp += fmt::format(".{:08x}{:08x}.tmp", random(), random());
    fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0 && (errno != EEXIST || attempt == 8)) return fail(ReplaceError::Step::Write, last_errno());
  }
  std::error_code written = write_all(fd.get(), data);
  if (!written && ::fsync(fd.get()) != 0) written = last_errno();
  if (const auto closed = fd.close(); !written) written = closed;
  if (written) {
    ::unlink(temp.c_str());
    return fail(ReplaceError::Step::Write, written);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const auto renamed = last_errno();
    ::unlink(temp.c_str());
    return fail(ReplaceError::Step::Rename, renamed);
  }
  return {};
}

}  // namespace base
