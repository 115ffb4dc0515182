#pragma once
// Files written whole: a descriptor that closes itself, a write that finishes, and the
// replacement of a file through a private temporary file, so that readers and a crash see the
// old content or the new one, never a part.
#include "base/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace base {

std::error_code last_errno();

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset();
  // Closes now, reporting the failure that a delayed write may show only here.
  std::error_code close();

private:
  int fd_;
};

// Writes all of `data`, going on after interrupted and short writes.
std::error_code write_all(int fd, std::string_view data);

struct ReplaceError {
  // Making or filling the temporary file, or renaming it over the target.
  enum class Step { Write, Rename };
  Step step;
  std::error_code error;
};

// Writes `data` to a new file beside `path` created exclusively with `mode` (a unique name),
// flushes it to disk and renames it over `path`. The temporary file is removed on failure.
base::Result<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Whether `name` is one replace_file gives its temporary file beside `path`: the file name,
// "." and 16 lowercase hexadecimal digits, ".tmp".
bool is_replace_temp(const std::filesystem::path& path, std::string_view name);

// Deletes what a replace_file of `path` killed before its rename left beside it: regular files
// named as above, nothing else. The paths deleted.
std::vector<std::filesystem::path> remove_replace_leftovers(const std::filesystem::path& path);

}  // namespace base
