#include "migrate.hpp"

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "config/paths.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace tarnquill::main {

namespace {

auto& log = base::log::target("tarnquill");

struct Finished {
  int status;
  std::string stderr_text;
};

// Runs a program found on PATH, its output kept from the terminal, and waits for it.
// Gives the exit status and what it wrote to standard error, or the errno of a failed start.
base::Result<Finished, int> run_captured(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::unexpected(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return base::unexpected(rc);
  }
  std::string err;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Finished{status, std::move(err)};
}

}  // namespace

void migrate_autostart() {
  if (!std::getenv("HOME")) return;
  const auto link = config::base_dir() / "systemd/user/default.target.wants/fernvolta.service";
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) return;
  ::unlink(link.c_str());

  auto run = run_captured({"systemctl", "--user", "enable", "tarnquill.service"});
  if (!run) {
    TQ_WARN(log, "systemctl: " + std::string(std::strerror(run.error())));
  } else if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    TQ_WARN(log, "systemctl --user enable tarnquill.service: " +
                     std::string(base::trim(base::lossy_utf8(run->stderr_text))));
  } else {
    TQ_INFO(log, "autostart moved from fernvolta.service to tarnquill.service");
  }
}

}  // namespace tarnquill::main
