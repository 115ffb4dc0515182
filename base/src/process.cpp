#include "base/process.hpp"

#include "base/file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace base::process {

namespace {

using Clock = std::chrono::steady_clock;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

struct Pipe {
  Fd read{-1};
  Fd write{-1};
};

Result<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(last_errno());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// A pipe for an output that is collected; none for the others.
Result<Pipe, std::error_code> output_pipe(Output where) {
  if (where != Output::Collect) return Pipe{};
  return make_pipe();
}

// Standard input given as bytes is a socket, so that writing to a program that went away gives
// EPIPE instead of a signal. `read` is the program's end.
Result<Pipe, std::error_code> input_socket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return unexpected(last_errno());
  ::shutdown(fds[0], SHUT_RD);
  ::shutdown(fds[1], SHUT_WR);
  return Pipe{Fd(fds[1]), Fd(fds[0])};
}

struct Spawn {
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

void direct(posix_spawn_file_actions_t& actions, Output where, const Pipe& pipe, int fd) {
  switch (where) {
    case Output::Collect:
      posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), fd);
      return;
    case Output::Discard:
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
      return;
    case Output::Inherit:
      return;
  }
}

void kill_child(pid_t pid, bool group, int signal = SIGKILL) {
  if (group) ::kill(-pid, signal);
  ::kill(pid, signal);
}

struct Child {
  bool group;
  bool limited;
  bool ended = false;  // signalled by end_children
};

// The children runs wait on, for end_children. Never destroyed: a thread may still be inside a
// run while the exiting process runs its static destructors.
struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<pid_t, Child> children;
  bool ending = false;
  // Readable from end_children on: wakes runs waiting on outputs a grandchild still holds.
  const int ending_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

Registry& registry() {
  static auto* registry = new Registry;
  return *registry;
}

// A child in the registry from its start until it is about to be reaped, never after: a process
// id the system may have given to someone else is never signalled.
class Registered {
public:
  Registered(Registry& registry, pid_t pid) : registry_(registry), pid_(pid) {}
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  ~Registered() { forget(); }

  // Whether end_children signalled it.
  bool forget() {
    std::lock_guard lock(registry_.mutex);
    if (auto it = registry_.children.find(pid_); it != registry_.children.end()) {
      ended_ = it->second.ended;
      registry_.children.erase(it);
      registry_.changed.notify_all();
    }
    return ended_;
  }

private:
  Registry& registry_;
  pid_t pid_;
  bool ended_ = false;
};

// Whether the child has ended, leaving it unreaped; none when it cannot be waited for.
std::optional<bool> has_ended(pid_t pid, bool block) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return info.si_pid == pid;
}

// Milliseconds left before the deadline; 0 once it has passed.
long left_ms(Clock::time_point deadline) {
  return std::max<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0);
}

}  // namespace

Result<Outcome, std::error_code> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return unexpected(errno_code(EINVAL));
  auto in = options.input ? input_socket() : Result<Pipe, std::error_code>(Pipe{});
  if (!in) return unexpected(in.error());
  auto out_pipe = output_pipe(options.out);
  if (!out_pipe) return unexpected(out_pipe.error());
  auto err_pipe = output_pipe(options.err);
  if (!err_pipe) return unexpected(err_pipe.error());

  Spawn spawn;
  if (options.input) {
    posix_spawn_file_actions_adddup2(&spawn.actions, in->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  direct(spawn.actions, options.out, *out_pipe, 1);
  direct(spawn.actions, options.err, *err_pipe, 2);
  // A descriptor someone opened without close-on-exec would otherwise live on in the tool and
  // whatever it leaves running.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (options.own_group) {
    posix_spawnattr_setpgroup(&spawn.attr, 0);
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto& children = registry();
  std::unique_lock lock(children.mutex);
  // Held across the start: end_children either finds the child or keeps it from starting.
  if (children.ending) return unexpected(errno_code(ECANCELED));
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &spawn.actions, &spawn.attr, args.data(), environ);
  in->read.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (spawned != 0) return unexpected(errno_code(spawned));
  children.children.emplace(pid, Child{options.own_group, options.limit.has_value()});
  lock.unlock();
  Registered registered(children, pid);

  std::optional<Clock::time_point> deadline;
  if (options.limit) deadline = Clock::now() + *options.limit;
  Outcome outcome;
  std::string_view pending = options.input.value_or(std::string_view());
  // Nothing to write: the program reads the end at once.
  if (pending.empty()) in->write.reset();
  Fd* fds[2] = {&out_pipe->read, &err_pipe->read};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  while (!outcome.truncated && (in->write.get() >= 0 || fds[0]->get() >= 0 || fds[1]->get() >= 0)) {
    int wait_ms = -1;
    if (deadline) {
      // Checked on every round, so a tool that keeps writing cannot outrun its limit.
      const long left = left_ms(*deadline);
      if (left == 0) {
        outcome.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    pollfd polled[4] = {{fds[0]->get(), POLLIN, 0},
                        {fds[1]->get(), POLLIN, 0},
                        {children.ending_fd, POLLIN, 0},
                        {in->write.get(), POLLOUT, 0}};
    if (::poll(polled, 4, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // end_children has signalled the child: what is left to do is reaping it.
    if (polled[2].revents != 0) break;
    if (polled[3].revents != 0) {
      const ssize_t n = ::send(in->write.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        outcome.input_error = last_errno();
        in->write.reset();
      } else if (n > 0) {
        pending.remove_prefix(static_cast<std::size_t>(n));
        if (pending.empty()) in->write.reset();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0 || polled[i].revents == 0) continue;
      char buffer[4096];
      std::size_t room = sizeof buffer;
      // One byte past the cap is all it takes to know the output is over it.
      if (i == 0 && options.max_out) room = std::min(room, *options.max_out + 1 - sinks[i]->size());
      const ssize_t n = ::read(fds[i]->get(), buffer, room);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i]->reset();
      }
    }
    if (options.max_out && outcome.out.size() > *options.max_out) {
      outcome.out.resize(*options.max_out);
      outcome.truncated = true;
    }
  }
  in->write.reset();
  fds[0]->reset();
  fds[1]->reset();

  // A program may close its outputs and still run; the limit holds until it has exited.
  while (!outcome.timed_out && !outcome.truncated) {
    const auto ended = has_ended(pid, !deadline);
    if (!ended) return outcome;
    if (*ended) break;
    if (Clock::now() >= *deadline) {
      outcome.timed_out = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (outcome.timed_out || outcome.truncated) {
    kill_child(pid, options.own_group);
    has_ended(pid, true);
  }
  const bool ended = registered.forget();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended) outcome.timed_out = true;
  if (!outcome.timed_out && !outcome.truncated && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

void end_children(std::chrono::milliseconds grace) {
  auto& children = registry();
  std::unique_lock lock(children.mutex);
  children.ending = true;
  if (children.ending_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(children.ending_fd, &one, sizeof one);
  }
  for (auto& [pid, child] : children.children) {
    child.ended = true;
    // A limited run's answer would come too late anyway: it goes as it would at its limit.
    kill_child(pid, child.group, child.limited ? SIGKILL : SIGTERM);
  }
  const auto reaped = [&] { return children.children.empty(); };
  if (children.changed.wait_for(lock, grace, reaped)) return;
  for (const auto& [pid, child] : children.children) kill_child(pid, child.group);
  // Bounded: a run whose wait failed still holds its entry until it returns.
  children.changed.wait_for(lock, grace, reaped);
}

}  // namespace base::process
