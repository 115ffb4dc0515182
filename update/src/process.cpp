/*
 * Starts a helper program without waiting for it, and extracts the closing line of a program's
 * error output for use in messages.
 */
#include "process.hpp"

#include "base/text.hpp"

#include <spawn.h>

#include <cstring>

extern char** environ;

namespace update::process {

namespace {

// The pointers refer to the strings in argv, which must outlive the result; the final null ends
// the list for posix_spawnp.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

std::optional<std::string> start_detached(const std::vector<std::string>& argv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the helper outlives us and must not get our terminal's hang-up.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto args = c_args(argv);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) return std::string(std::strerror(spawned));
  return std::nullopt;
}

std::optional<std::string> last_line(const std::string& err) {
  std::string_view text = err;
  if (text.ends_with('\n')) text.remove_suffix(1);
  // Checked after the newline so that "a\r\nb\r\n" gives "b"; a lone "\n" gives nullopt.
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  const auto start = text.rfind('\n');
  return base::lossy_utf8(start == std::string_view::npos ? text : text.substr(start + 1));
}

}  // namespace update::process
