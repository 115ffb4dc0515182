#include "adb_client/client.hpp"

#include "base/log.hpp"
#include "exit_status.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>

extern char** environ;

namespace adb_client {

namespace {

auto& log = base::log::target("adb_client");

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// The cause of a ServerUnavailable when the start command hung. It names the default limit;
// only tests pass a shorter one.
class StartCategory : public boost::system::error_category {
public:
  const char* name() const noexcept override { return "adb_start"; }
  std::string message(int) const override { return "`adb start-server` did not finish within 20 s"; }
};

const boost::system::error_code& start_timed_out() {
  static const StartCategory category;
  static const boost::system::error_code code(1, category);
  return code;
}

// Runs `argv` found on PATH with this process's standard streams and waits for it to
// exit without holding a worker thread: the pid file descriptor becomes readable when
// the child ends (a kernel without pid file descriptors makes the wait block instead).
// A child still running after `limit` is killed and reaped; the result is then nothing.
asio::awaitable<base::Result<std::optional<int>, boost::system::error_code>> run_and_wait(
    const std::vector<std::string>& args, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The server it starts outlives us: our sockets without close-on-exec would stay open in it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) co_return base::unexpected(errno_code(spawned));
  bool timed_out = false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor exited(executor, pidfd);
    asio::steady_timer deadline(executor, limit);
    auto first = co_await (exited.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple) ||
                           deadline.async_wait(use_tuple));
    if (first.index() == 1) {
      ::kill(pid, SIGKILL);
      timed_out = true;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) co_return base::unexpected(errno_code(errno));
  }
  if (timed_out) co_return std::nullopt;
  co_return status;
}

}  // namespace

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  std::string text = fmt::format("signal: {}", sig);
  if (const char* abbrev = ::sigabbrev_np(sig)) text += fmt::format(" (SIG{})", abbrev);
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

asio::awaitable<AdbResult<void>> AdbClient::ensure_server(std::chrono::steady_clock::duration start_limit) const {
  if (auto conn = co_await connect()) co_return AdbResult<void>{};
  TQ_INFO(log, "adb server not running, starting it");
  // Built one by one: g++ 12 rejects a braced list of strings inside co_await.
  std::vector<std::string> args;
  args.push_back(program_);
  args.push_back("-P");
  args.push_back(std::to_string(server_.port()));
  args.push_back("start-server");
  auto status = co_await run_and_wait(args, start_limit);
  if (!status) {
    if (status.error() == boost::system::errc::no_such_file_or_directory) {
      co_return base::unexpected(AdbError::failed("`adb` not found in PATH; install android-tools (platform-tools)"));
    }
    co_return base::unexpected(AdbError::io(status.error()));
  }
  if (!*status) co_return base::unexpected(AdbError(AdbError::ServerUnavailable{server_, start_timed_out()}));
  if (!WIFEXITED(**status) || WEXITSTATUS(**status) != 0) {
    co_return base::unexpected(
        AdbError::failed(fmt::format("`adb start-server` exited with {}", describe_wait_status(**status))));
  }
  auto conn = co_await connect();
  if (!conn) co_return base::unexpected(std::move(conn).error());
  co_return AdbResult<void>{};
}

}  // namespace adb_client
