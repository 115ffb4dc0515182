/*
 * Runs one command under a deadline, feeding its standard input and collecting its standard output
 * from a single thread. `Fd` owns the descriptors, so an early return closes whatever was opened
 * so far. After the spawn a poll loop watches up to three descriptors together: the input socket,
 * the output pipe and a pidfd that becomes readable on exit. The child is reaped only after the
 * loop, so until then its pid can't be reused and `kill` can't hit another process.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace core::detail {

namespace {

using Clock = std::chrono::steady_clock;

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

struct SpawnActions {
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};

// A signal handled during the wait must not leave the child as a zombie, hence the retry on EINTR.
void reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<ChildOutcome, ChildError> run_child(const ChildSpec& spec) {
  auto fail = [](ChildError::Stage stage, int e) { return base::unexpected(ChildError{stage, errno_code(e)}); };

  // Standard input is a socket, so that writing to a child that went away gives EPIPE
  // instead of a signal.
  Fd in_parent, in_child, out_parent, out_child;
  if (spec.input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return fail(ChildError::Stage::Spawn, errno);
    in_parent = Fd(pair[0]);
    in_child = Fd(pair[1]);
    ::shutdown(in_child.get(), SHUT_WR);
    ::shutdown(in_parent.get(), SHUT_RD);
  }
  if (spec.capture) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) < 0) return fail(ChildError::Stage::Spawn, errno);
    out_parent = Fd(pipe[0]);
    out_child = Fd(pipe[1]);
  }

  SpawnActions fa;
  if (in_child) {
    posix_spawn_file_actions_adddup2(&fa.actions, in_child.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_child) posix_spawn_file_actions_adddup2(&fa.actions, out_child.get(), 1);
  if (spec.quiet) posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
  // Sockets made without close-on-exec would live on in a wl-copy that stays to serve the text,
  // keeping their connections open after we close them.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  // The pointers borrow the strings of `spec.argv`, which outlive the call; the final null ends
  // the list for exec.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int e = ::posix_spawnp(&pid, argv[0], &fa.actions, nullptr, argv.data(), environ); e != 0) {
    return fail(ChildError::Stage::Spawn, e);
  }
  // The child has its own copies now. While this process still held `out_child`, the pipe would
  // never report end of file.
  in_child.reset();
  out_child.reset();
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    reap(pid, &status);
    return fail(ChildError::Stage::Wait, e);
  }

  ChildOutcome outcome;
  std::string_view pending = spec.input ? std::string_view(*spec.input) : std::string_view();
  // Empty input closes the socket at once, so the child reads end of file instead of waiting.
  if (in_parent && pending.empty()) in_parent.reset();
  bool child_done = false;
  bool killed = false;
  std::optional<ChildError> write_error;
  const auto deadline = Clock::now() + spec.limit;
  char chunk[65536];

  // An exit alone does not end the loop, since output may still sit in the pipe.
  while (!child_done || out_parent) {
    // The cast drops fractions: with 400 microseconds left the count is 0 and the limit counts as
    // passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
      outcome.timed_out = true;
      out_parent.reset();
      in_parent.reset();
    }
    pollfd fds[3];
    int n = 0;
    // Closed descriptors are left out, so positions shift: without input, the output is at 0 and
    // the exit at 1. An index of -1 means not polled in this round.
    int in_at = -1, out_at = -1, exit_at = -1;
    if (in_parent) fds[in_at = n++] = {in_parent.get(), POLLOUT, 0};
    if (out_parent) fds[out_at = n++] = {out_parent.get(), POLLIN, 0};
    if (!child_done) fds[exit_at = n++] = {exited.get(), POLLIN, 0};
    const int wait_ms = killed ? -1 : static_cast<int>(std::max<long>(left.count(), 0));
    if (::poll(fds, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      killed = true;
      out_parent.reset();
      in_parent.reset();
      continue;
    }
    if (in_at >= 0 && fds[in_at].revents) {
      // The socket itself is blocking; MSG_DONTWAIT keeps a slow reader from holding the loop past
      // the deadline. What a partial send leaves over stays in `pending` for the next round.
      const ssize_t w = ::send(in_parent.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // Kept for later: the child still has to exit and be reaped before the error is returned
        // in place of the outcome.
        write_error = ChildError{ChildError::Stage::Write, errno_code(errno)};
        in_parent.reset();
      } else if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
        if (pending.empty()) in_parent.reset();
      }
    }
    if (out_at >= 0 && fds[out_at].revents) {
      // One byte beyond the maximum is asked for, to tell "exactly full" from "more offered". With
      // `max_output` 10 and 10 bytes held, room is 1; an 11th byte sets `truncated` and stays in
      // the output.
      const std::size_t room = spec.max_output + 1 - outcome.output.size();
      const ssize_t r = ::read(out_parent.get(), chunk, std::min(room, sizeof chunk));
      if (r > 0) {
        outcome.output.append(chunk, static_cast<std::size_t>(r));
        if (outcome.output.size() > spec.max_output) {
          outcome.truncated = true;
          ::kill(pid, SIGKILL);
          killed = true;
          out_parent.reset();
          in_parent.reset();
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_parent.reset();
      }
    }
    if (exit_at >= 0 && fds[exit_at].revents) child_done = true;
  }

  int status = 0;
  reap(pid, &status);
  if (write_error) return base::unexpected(*write_error);
  // No status is given for a child killed here, nor for one ended by a signal from elsewhere.
  if (!killed && WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  return outcome;
}

}  // namespace core::detail
