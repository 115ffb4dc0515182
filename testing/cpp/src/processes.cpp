/*
 * Starts and stops the helper programs that tests need: a generic child process with line-based
 * pipes, a session bus and an X server. Both servers are a `Process` whose first output line tells
 * where they can be reached; reading that line also waits until they have got that far. The
 * address or display is then put into this process's environment, so these objects must be made
 * before the code that reads those variables, such as GTK's initialisation.
 */
#include "test_support/processes.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

namespace {

// The pointers borrow from `argv`, which must outlive the result; the null at the end is what the
// spawn calls stop at.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, bool input) {
  auto args = c_argv(argv);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself, and the destructor's
  // waitpid would have no child to wait for.
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                nullptr, &pid_, input ? &in_ : nullptr, &out_, nullptr, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("starting " + argv[0] + ": " + message);
  }
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits without a time limit, so the child must end on SIGTERM.
    waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool Process::write_line(const std::string& line) {
  const std::string text = line + "\n";
  return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Yields nothing on timeout, error or end of output; text without a final newline stays in the
// buffer. After reading "a\nb" it returns "a" and keeps "b" for the next call. Buffered lines are
// returned first, even with a zero timeout.
std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  // Fixed once, so output trickling in without a newline cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

RunResult run(const std::vector<std::string>& argv) {
  auto args = c_argv(argv);
  RunResult result;
  gchar* out = nullptr;
  gint status = 0;
  if (g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &status,
                   nullptr)) {
    // -1 stands both for a program that could not be started and for one killed by a signal.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = out ? out : "";
  }
  g_free(out);
  return result;
}

// --nofork keeps the daemon under the process id that `daemon_` will stop.
SessionBus::SessionBus() : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
  auto line = daemon_.read_line();
  if (!line) throw std::runtime_error("dbus-daemon gave no address");
  address_ = *line;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
}

namespace {

int lock_display_choice() {
  // O_CLOEXEC matters: a flock belongs to the open file, so a copy inherited by Xvfb would keep
  // the lock after this process closes its own. If the open fails, the server starts without
  // taking turns.
  const int fd = ::open("/tmp/tarnquill-tests-xvfb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  return fd;
}

}  // namespace

// `start_lock_` is declared before `server_`, so the lock is taken before Xvfb starts. With
// -displayfd 1 the server writes its chosen number to standard output: "7" becomes ":7".
XServer::XServer(int width, int height)
    : start_lock_(lock_display_choice()),
      // -noreset: a server that resets when its last client leaves drops a client still connecting.
      server_({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
               "-nolisten", "tcp"}) {
  auto line = server_.read_line();
  if (!line) throw std::runtime_error("Xvfb gave no display number");
  display_ = ":" + *line;
  if (start_lock_ >= 0) ::close(start_lock_);
  // Marks the lock as released, so the destructor does not close a number that may by then belong
  // to another file.
  start_lock_ = -1;
  g_setenv("DISPLAY", display_.c_str(), TRUE);
  g_setenv("GDK_BACKEND", "x11", TRUE);
  g_setenv("GSK_RENDERER", "cairo", TRUE);
  // Without it GDK still probes GL, which loads Mesa's software driver; on some processors the
  // driver keeps an allocation that is lost when it is unloaded again, a leak no suppression matches.
  g_setenv("GDK_DEBUG", "gl-disable", TRUE);
  g_setenv("GTK_A11Y", "none", TRUE);
  // The window controls of a stock desktop: a close button only.
  gchar* config_home = g_dir_make_tmp("tq-mirror-XXXXXX", nullptr);
  config_home_ = config_home;
  g_free(config_home);
  const std::string gtk_dir = config_home_ + "/gtk-4.0";
  g_mkdir_with_parents(gtk_dir.c_str(), 0700);
  g_file_set_contents((gtk_dir + "/settings.ini").c_str(), "[Settings]\ngtk-decoration-layout=menu:close\n", -1,
                      nullptr);
  g_setenv("XDG_CONFIG_HOME", config_home_.c_str(), TRUE);
}

XServer::~XServer() {
  if (start_lock_ >= 0) ::close(start_lock_);
  const std::string gtk_dir = config_home_ + "/gtk-4.0";
  // rmdir takes only empty directories, so the order is from the inside out. The server itself
  // stops after this body, when `server_` is destroyed.
  g_remove((gtk_dir + "/settings.ini").c_str());
  g_rmdir(gtk_dir.c_str());
  g_rmdir(config_home_.c_str());
}

}  // namespace test_support
