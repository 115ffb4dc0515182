/*
 * Finds out whether the local firewall lets a TCP port through, and opens the port on request.
 * firewall_status asks firewalld and then ufw through run_command, a wrapper over run_process,
 * which starts a program, drains its output and enforces the time limit. Opening goes another way:
 * open_port_script builds shell text and open_firewall_port hands it to run_elevated. The calls
 * block until the programs they start have ended or been killed.
 */
#include "settings/firewall.hpp"

#include "config/i18n.hpp"
#include "settings/elevated.hpp"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

namespace tarnquill::settings {

namespace {

using config::i18n::tr;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kDefaultLinkPort = 27190;

// The length is passed explicitly, and invalid bytes become U+FFFD. GLib allocates the result, so
// it is copied and then freed.
std::string valid_text(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

// " yes\n" has its first kept character at 1 and its last at 3: erasing from 4 and taking the rest
// from 1 gives "yes". The early return for blank text guarantees that the second search finds
// something.
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  text.erase(text.find_last_not_of(" \t\r\n\f\v") + 1);
  return text.substr(first);
}

// Compares the trimmed output and ignores the exit status. A program that cannot start or runs out
// of time counts as a different answer.
bool answers(const std::string& program, const std::vector<std::string>& args, std::string_view expected,
             std::chrono::milliseconds limit) {
  auto out = run_command(program, args, limit);
  return out && out->output == expected;
}

// Its own process group, so a limit that passes kills the children it started too.
void own_group(gpointer) { setpgid(0, 0); }

// Follows poll's convention: -1 waits without limit, 0 returns at once. A deadline 250 ms in the
// past must therefore give 0, since a negative value would wait forever.
int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Fails only when the program cannot be started or the limit passes; a non-zero exit is still a
// result, with success false. Without a limit it waits as long as the program takes.
base::Result<CommandOutput, std::string> run_process(const std::string& program, const std::vector<std::string>& args,
                                                     std::optional<std::chrono::milliseconds> limit) {
  // The pointers borrow from program and args, which outlive the spawn; the closing null ends the
  // list.
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  int out_fd = -1;
  int err_fd = -1;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status for the waitpid calls below.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDIN_FROM_DEV_NULL);
  // Only a limited run needs its own group; pkexec keeps the terminal a text agent may ask on.
  GSpawnChildSetupFunc setup = limit ? own_group : nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, flags, setup, nullptr, &pid, nullptr, &out_fd, &err_fd,
                                &error)) {
    std::string text = error->message;
    g_error_free(error);
    return base::unexpected(std::move(text));
  }
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;

  std::string out, err;
  // Both pipes are watched together: reading one to its end first could leave the program blocked
  // on the other once that pipe is full.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_fds = 2;
  bool expired = false;
  while (open_fds > 0) {
    const int ready = poll(fds, 2, remaining_ms(deadline));
    // The retry computes the remaining time afresh, so signals do not stretch the limit.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Zero means the time ran out, which needs a limit to happen; a negative value is a failure
      // of poll and ends the reading only.
      expired = ready == 0;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe stays in its slot and the indexes
        // still match sinks.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  pid_t ended = 0;
  // A program may close its output and still run; the limit holds until it has exited.
  while (!expired && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
    if (deadline && Clock::now() >= *deadline) {
      expired = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (expired) {
    // own_group made the child's pid its group id, so the negative pid reaches the children it
    // started; the second kill covers the child itself should the group not exist. The child is
    // not yet reaped, so its pid cannot have been reused, and the blocking waitpid then collects
    // it.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Pipes are still open here when the reading stopped early.
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  g_spawn_close_pid(pid);
  if (expired) return base::unexpected(std::string("timed out"));
  CommandOutput result;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  result.success = result.exit_status == 0;
  // Trimmed so that answers can compare whole words despite the final newline; the error text
  // keeps its whitespace.
  result.output = trimmed(valid_text(out));
  result.error = valid_text(err);
  return result;
}

// Folds a failed start and a timeout into nullopt; a program that ran and exited non-zero still
// gives a value.
std::optional<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  auto ran = run_process(program, args, limit);
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

// The limit applies to each program, not to the whole call: with firewalld running and the default
// port, up to three run in turn. Once firewalld answers, ufw is not asked, and a query that fails
// or times out reads as Closed.
FirewallStatus firewall_status(std::uint16_t port, std::chrono::milliseconds limit) {
  if (answers("firewall-cmd", {"--state"}, "running", limit)) {
    bool open = answers("firewall-cmd", {"--query-port", fmt::format("{}/tcp", port)}, "yes", limit);
    // The firewalld service of our name covers only the default port.
    if (!open && port == kDefaultLinkPort) {
      // If the port query says no and the service query yes, port 27190 is Open, while another
      // port stays Closed without the second query.
      open = answers("firewall-cmd", {"--query-service", "tarnquill"}, "yes", limit);
    }
    return {open ? FirewallStatus::Kind::Open : FirewallStatus::Kind::Closed, "firewalld"};
  }
  auto ufw = run_command("systemctl", {"is-active", "--quiet", "ufw"}, limit);
  // ufw's rules are not readable without administrator rights.
  if (ufw && ufw->success) return {FirewallStatus::Kind::Unknown, "ufw"};
  return {};
}

// Only builds the text. For ufw and port 27190 it is the quoted tool path followed by "allow
// 27190/tcp". For firewalld, "set -e" stops the script before the permanent rule if the runtime
// one fails. The path is quoted because a shell reads it; the port part holds just digits and
// "/tcp".
base::Result<std::string, std::string> open_port_script(const std::string& name, std::uint16_t port,
                                                        const std::vector<std::filesystem::path>& tool_dirs) {
  if (name != "ufw" && name != "firewalld") return base::unexpected(std::string(tr("неизвестный брандмауэр")));
  if (port == 0) return base::unexpected(fmt::format("port {}", port));
  const std::string tool = name == "ufw" ? "ufw" : "firewall-cmd";
  const auto path = system_tool(tool, tool_dirs);
  if (!path) return base::unexpected(config::i18n::trf("не найдена программа: {}", tool));
  const std::string spec = fmt::format("{}/tcp", port);
  if (name == "ufw") return fmt::format("{} allow {}", shell_quoted(*path), spec);
  // Runtime first, then the permanent set: a reload would drop runtime rules other programs added.
  return fmt::format("set -e\n{0} --add-port={1}\n{0} --permanent --add-port={1}", shell_quoted(*path), spec);
}

// An unknown name, port 0 or a tool that is not found returns here, before anything is run with
// raised rights.
base::Result<void, std::string> open_firewall_port(const std::string& name, std::uint16_t port,
                                                   const std::vector<std::filesystem::path>& tool_dirs) {
  auto script = open_port_script(name, port, tool_dirs);
  if (!script) return base::unexpected(std::move(script).error());
  return open_port_result(run_elevated(*script));
}

}  // namespace tarnquill::settings
